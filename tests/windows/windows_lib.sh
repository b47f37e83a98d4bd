# shellcheck shell=sh disable=SC2034,SC2154  # it sets for the checks, and uses what they set
# What the checks of the Windows build, made from the Linux side, share;
# sourced after tests/check_lib.sh:
#   . "$(dirname "$0")/../check_lib.sh"
#   . "$(dirname "$0")/windows_lib.sh"
# Each check is given WINE, the command that runs a Windows program (the
# caller sets WINEPREFIX), and then the program it checks.

# Every line a Windows program prints ends in CR LF.
cr=$(printf '\r')

# The Windows name of a Linux path: Wine's drive Z: is the root.
windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}

# Wine's first run in a new prefix says so on standard error, which the
# checks want empty: let it happen before the runs that count.
start_wine() {
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

# The names in zip $1, one a line, or the bytes of its member $2 (python3's
# zipfile, so that no unzip is needed).
zip_names() {
  python3 -c 'import sys, zipfile
print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1"
}
zip_member() {
  python3 -c 'import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' "$1" "$2"
}

# expect_xored FOLDER KEY NAMED: fails unless each file under $work/FOLDER
# is its copy under $work/FOLDER.original XORed with KEY (0 for unchanged)
# where NAMED (one path a line, relative to FOLDER) names it, and the copy
# itself otherwise.
expect_xored() {
  (cd "$work/$1.original" && find . -type f) | sed 's|^\./||' |
    while IFS= read -r name; do
      key=0
      if printf '%s\n' "$3" | grep -qxF -- "$name"; then key=$2; fi
      xor_file "$work/$1.original/$name" "$work/expected_file" "$key"
      cmp -s "$work/expected_file" "$work/$1/$name" ||
        fail "$1: $name is not XORed with $key"
    done || exit 1
  echo "$1 as expected: $(printf '%s\n' "$3" | grep -c .) XORed with $2"
}
