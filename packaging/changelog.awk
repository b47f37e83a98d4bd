# Turns CHANGELOG.md into a package changelog: every released version, newest
# first, with its items; the Unreleased section is left out.
#   awk -v format=deb|rpm -v package=NAME -v release=RPM_RELEASE \
#       -v maintainer='NAME <MAIL>' -f changelog.awk CHANGELOG.md
function weekday(y, m, d) {  # 0 is Sunday; Zeller's congruence
  if (m < 3) { m += 12; y -= 1 }
  return (d + int(13 * (m + 1) / 5) + y % 100 + int(y % 100 / 4) + \
          int(int(y / 100) / 4) + 5 * int(y / 100) + 6) % 7
}
function close_entry() {
  if (version == "") return
  if (format == "deb") printf "\n -- %s  %s\n", maintainer, date
  version = ""
}
BEGIN {
  split("Sun Mon Tue Wed Thu Fri Sat", days, " ")
  split("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", months, " ")
  if (format != "deb" && format != "rpm") { print "format?" >"/dev/stderr"; exit 2 }
}
/^## / {
  close_entry()
  # "## [1.0.0] - 2026-12-22"
  if (match($0, /^## \[[0-9][^]]*\] - [0-9]+-[0-9]+-[0-9]+/)) {
    v = $2; gsub(/[][]/, "", v)
    split($4, ymd, "-")
    y = ymd[1] + 0; m = ymd[2] + 0; d = ymd[3] + 0
    wd = days[weekday(y, m, d) + 1]
    if (format == "deb") {
      if (entries++) print ""
      printf "%s (%s) unstable; urgency=medium\n\n", package, v
      date = sprintf("%s, %02d %s %04d 00:00:00 +0000", wd, d, months[m], y)
    } else {
      if (entries++) print ""
      printf "* %s %s %02d %04d %s - %s-%s\n", wd, months[m], d, y, maintainer, \
             v, release
    }
    version = v
  }
  next
}
version == "" || /^### / || /^$/ { next }
{
  line = $0
  if (format == "rpm") gsub(/%/, "%%", line)  # rpm expands macros there
  if (sub(/^- /, "", line)) {
    print (format == "deb" ? "  * " : "- ") line
  } else {
    sub(/^ +/, "", line)
    print (format == "deb" ? "    " : "  ") line
  }
}
END { close_entry() }
