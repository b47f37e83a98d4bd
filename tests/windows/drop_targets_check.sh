#!/bin/sh
# The zip's drop targets, "decode mode N.exe", run as Explorer runs them:
# the program alone, with the full path of every file and folder dropped as
# an argument; on a console of its own, as double-clicked, it waits for a
# key, and Ctrl-C is typed on it:
#   drop_targets_check.sh WINE EXE ZIP
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
zip=$3
start_wine
make_scratch windows_drop_targets
holder=
drive=
on_exit 'exec 9>&-; chmod -R u+w "$work"; [ -z "$holder" ] || kill "$holder"; [ -z "$drive" ] || rm -f "$drive"'
mkdir "$work/programs" "$work/data" "$work/data/sub folder" \
  "$work/data/sub folder/deeper" "$work/names" "$work/locked"
program_files='dorv_dec.exe
dorv_dec_batch.exe
decode mode 1.exe
decode mode 2.exe
decode mode 3.exe'
printf '%s\n' "$program_files" | while IFS= read -r member; do
  zip_member "$zip" "$member" >"$work/programs/$member"
done
cp -a "$work/programs" "$work/programs.original"
# Every file a few bytes of its own; the names as cmd would misread them.
names='R&D.dat
x^y!.dat
a b & c (1).dat
100% sure; a,b=c.dat
%PATH%.dat
日本語.dat
ünï €😀.dat'
files='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat
.hidden.dat
desktop.ini'
n=0
printf '%s\n' "$files" | while IFS= read -r f; do
  n=$((n + 1))
  printf 'file %s: %s\n' "$n" "$f" >"$work/data/$f"
done
printf '%s\n' "$names" | while IFS= read -r f; do
  printf 'named: %s\n' "$f" >"$work/names/$f"
done
printf 'read-only\n' >"$work/locked/read ^only & (1).dat"
# A link in the tree to a folder of its own: inside the folder dropped it
# is left alone, as every link is; dropped itself, it is taken.
ln -s "sub folder" "$work/data/loop"
cp -a "$work/data" "$work/data.original"
cp -a "$work/names" "$work/names.original"
expect_program_folder_unchanged() {
  printf '%s\n' "$program_files" | while IFS= read -r member; do
    cmp -s "$work/programs/$member" "$work/programs.original/$member" ||
      fail "the program folder's $member changed"
  done || exit 1
}
# Makes the folder $1 with $2 files, file i named by the Python format $3;
# each holds its own name, or with $4 "zeros" 4096 zero bytes.
make_files() {
  mkdir "$1"
  python3 -c 'import sys
folder, count, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
zeros = sys.argv[4:] == ["zeros"]
for i in range(count):
    with open(folder + "/" + name % i, "wb") as f:
        f.write(bytes(4096) if zeros else (name % i).encode())' "$@"
}
programs=$(windows_path "$work/programs")
data=$(windows_path "$work/data")
named=$(windows_path "$work/names")
# Runs drop target $1 (a mode) under Wine with the names given after it,
# with standard input from $stdin; sets out and status.
stdin=/dev/null
drop() {
  target="$programs\\decode mode $1.exe"
  shift
  capture -i "$stdin" timeout 120 "$wine" "$target" "$@"
  printf '%s\n' "$out" | head -n 20
  echo "status $status"
  [ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
}
# Hidden and system files are left alone: Wine shows a name that starts
# with a dot as hidden, and keeps the attributes that attrib sets where
# the file system takes extended attributes.
"$wine" cmd /c attrib +h +s "$data\\desktop.ini" </dev/null >/dev/null 2>&1 || true
if "$wine" cmd /c attrib "$data\\desktop.ini" </dev/null 2>/dev/null |
  grep -q '^[^Z]*[HS]'; then
  hidden_line="Left alone: 2 hidden or system files and folders.$cr"
  visible='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat'
else
  echo "attrib +h +s did not take here: only the dot file is hidden"
  hidden_line="Left alone: 1 hidden or system file or folder.$cr"
  visible='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat
desktop.ini'
fi

echo "== a folder with its own file and its subfolder, and a link in it"
drop 2 "$data" "$data\\plain.dat" "$data\\sub folder" "$data\\loop"
[ "$out" = "$hidden_line
Left alone: 1 link inside a folder, not followed.$cr
3 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] || fail "the lines printed"
expect_xored data 0xC6 "$visible"
drop 2 "$data\\sub folder" "$data" >/dev/null
expect_xored data 0 ""

echo "== names that cmd would misread, given one by one; mode 3"
set --
while IFS= read -r f; do
  set -- "$@" "$named\\$f"
done <<NAMES
$names
NAMES
drop 3 "$@"
[ "$out" = "7 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
  fail "the lines printed"
expect_xored names 0x71 "$names"
drop 3 "$@" >/dev/null
expect_xored names 0 ""

echo "== a read-only file among others"
locked=$(windows_path "$work/locked")
chmod a-w "$work/locked/read ^only & (1).dat"
drop 1 "$locked" "$named\\R&D.dat"
chmod u+w "$work/locked/read ^only & (1).dat"
[ "$out" = "$locked\\read ^only & (1).dat: File open error. (write)$cr
1 decoded, 1 not decoded.$cr" ] && [ "$status" = 1 ] || fail "the lines printed"
[ "$(cat "$work/locked/read ^only & (1).dat")" = read-only ] ||
  fail "the read-only file changed"
expect_xored names 0x3C "R&D.dat"
drop 1 "$named\\R&D.dat" >/dev/null

echo "== the program's own folder, by its name and by another drive letter"
# As subst or a mapped drive give it: a drive of the test's own prefix.
for letter in k l m n o p q r s t u v w x y; do
  [ -e "$WINEPREFIX/dosdevices/$letter:" ] || break
done
drive=$WINEPREFIX/dosdevices/$letter:
ln -s "$work/programs" "$drive"
drop 1 "$letter:\\" "$letter:\\decode mode 1.exe" "$programs" "$data\\plain.dat"
rm "$drive"
drive=
[ "$out" = "$letter:\\: Left alone: the tool and its drop targets are not decoded.$cr
1 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] || fail "the lines printed"
expect_program_folder_unchanged
expect_xored data 0x3C "plain.dat"
drop 1 "$data\\plain.dat" >/dev/null

echo "== 400 names in one drop"
make_files "$work/four hundred" 400 "file %03d of a drop.dat"
cp -a "$work/four hundred" "$work/four hundred.original"
set --
for f in "$work/four hundred"/*; do
  set -- "$@" "$(windows_path "$f")"
done
echo "the names: $(printf '"%s" ' "$@" | wc -c) characters"
drop 2 "$@" >/dev/null
[ "$out" = "400 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
  fail "the lines printed: $out"
expect_xored "four hundred" 0xC6 "$(cd "$work/four hundred" && ls)"

echo "== standard input a pipe that stays open, then closed: no wait"
mkfifo "$work/pipe"
sleep 600 >"$work/pipe" &
holder=$!
stdin=$work/pipe
drop 2 "$@" >/dev/null
kill "$holder"
holder=
[ "$out" = "400 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
  fail "the lines printed"
stdin=/dev/null
expect_xored "four hundred" 0 ""
out=$(timeout 120 "$wine" "$programs\\decode mode 1.exe" <&- 2>"$work/err") &&
  status=0 || status=$?
[ "$out" = "Drop files or folders onto this program to decode them with mode 1.$cr" ] &&
  [ "$status" = 1 ] && [ ! -s "$work/err" ] || fail "status $status, $out"

# On a console (script's pseudo-terminal), which Wine gives the program
# alone, as Explorer's window is: it waits for a key, and only then. Its
# output goes to a file; what the console shows is not checked. Keys go
# in through descriptor 9.
console_run() {
  rm -f "$work/keys" "$work/console.out" "$work/console.err" "$work/status"
  mkfifo "$work/keys"
  # timeout outside: inside, it would run Wine in a process group of its
  # own, which the console's keys and Ctrl-C never reach. The shell that
  # script starts is in that group too, so the Ctrl-C typed reaches it as
  # SIGINT: it is named, rather than taken from $SHELL, and catches SIGINT
  # (a trap, which Wine does not inherit), or it would die of it before it
  # wrote Wine's status, as dash does.
  SHELL=/bin/sh timeout 120 script -qec \
    "trap : INT; '$wine' $1 >'$work/console.out' 2>'$work/console.err'; echo \$? >'$work/status'" \
    /dev/null <"$work/keys" >/dev/null &
  console=$!
  exec 9>"$work/keys"
}
# Waits for that console to end; fails, saying why, unless the shell in
# it ran to its end and wrote Wine's status.
console_ended() {
  wait "$console" && console_status=0 || console_status=$?
  [ "$console_status" = 0 ] && [ -s "$work/status" ] ||
    fail "the console ended with status $console_status, Wine's status not written"
}
echo "== double-clicked, on a console of its own: how to use it, then a wait"
console_run "'$programs\\decode mode 1.exe'"
sleep 5
[ ! -e "$work/status" ] || fail "it ended without a key: $(cat "$work/console.out")"
printf x >&9
exec 9>&-
console_ended
[ "$(cat "$work/status")" = 1 ] || fail "status $(cat "$work/status")"
[ "$(cat "$work/console.out")" = "Drop files or folders onto this program to decode them with mode 1.$cr
Press a key to close this window.$cr" ] || fail "the lines printed: $(cat "$work/console.out")"
[ ! -s "$work/console.err" ] || fail "standard error: $(cat "$work/console.err")"
echo "it waited for the key"

echo "== started from a prompt on that console: no wait"
console_run "cmd /c '$programs\\decode mode 1.exe' '$data\\plain.dat'"
for _ in $(seq 60); do [ -e "$work/status" ] && break; sleep 1; done
exec 9>&-
console_ended
[ "$(cat "$work/console.out")" = "1 decoded, 0 not decoded.$cr" ] &&
  [ "$(cat "$work/status")" = 0 ] || fail "status $(cat "$work/status"), $(cat "$work/console.out")"
expect_xored data 0x3C "plain.dat"
drop 1 "$data\\plain.dat" >/dev/null

echo "== Ctrl-C at the wait for a key: the batch's own status"
console_run "'$programs\\decode mode 1.exe' '$data\\plain.dat'"
for _ in $(seq 600); do
  grep -q 'Press a key' "$work/console.out" 2>/dev/null && break
  sleep 0.1
done
printf '\003' >&9
exec 9>&-
console_ended
[ "$(cat "$work/console.out")" = "1 decoded, 0 not decoded.$cr
Press a key to close this window.$cr" ] && [ "$(cat "$work/status")" = 0 ] ||
  fail "status $(cat "$work/status"), $(cat "$work/console.out")"
expect_xored data 0x3C "plain.dat"
drop 1 "$data\\plain.dat" >/dev/null

echo "== Ctrl-C during a long drop, typed on its console"
make_files "$work/long" 3000 "%04d.dat" zeros
console_run "'$programs\\decode mode 1.exe' '$(windows_path "$work/long")'"
# Sent once the first file is decoded, with most still to come.
for _ in $(seq 600); do
  [ "$(head -c 1 "$work/long/0000.dat" | od -An -tx1 | tr -d ' ')" = 3c ] && break
  sleep 0.1
done
printf '\003' >&9
exec 9>&-
console_ended
# How Wine reports 0xC000013A to Linux: its low byte.
[ "$(cat "$work/status")" = 58 ] || fail "status $(cat "$work/status"), $(cat "$work/console.out")"
[ ! -s "$work/console.err" ] || fail "standard error: $(cat "$work/console.err")"
# The files under way settle, none other starts; each file not decoded
# is named, and the summary counts the files never started before the
# signal ends the program. A file is as it was (zeros) or decoded.
head -c 4096 /dev/zero >"$work/zeros"
xor_file "$work/zeros" "$work/zeros.decoded" 0x3C
python3 -c 'import os, re, sys
as_it_was = open(sys.argv[3], "rb").read()
decoded = open(sys.argv[4], "rb").read()
done = left = 0
for name in sorted(os.listdir(sys.argv[1])):
    data = open(os.path.join(sys.argv[1], name), "rb").read()
    if data == as_it_was: left += 1
    elif data == decoded: done += 1
    else: sys.exit("%s is neither as it was nor decoded" % name)
print("%d decoded, %d untouched" % (done, left))
if not (done and left): sys.exit("not stopped part-way")
out = open(sys.argv[2], "rb").read().decode()
stopped = out.count(": Not decoded: stopped by a signal.\r\n")
m = re.search(r"\r\nStopped by a signal: (\d+) files? not started\.\r\n"
              r"%d decoded, %d not decoded\.\r\n\Z" % (done, left), out)
if stopped != left or not m or not 0 < int(m.group(1)) <= left:
    sys.exit("printed: %r" % out[-400:])' \
  "$work/long" "$work/console.out" "$work/zeros" "$work/zeros.decoded" ||
  fail "Ctrl-C"
echo "drop_targets_check.sh: passed"
