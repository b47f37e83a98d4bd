#!/bin/sh
# README.txt's cmd forms: the folder loop typed at the prompt, the statuses
# as %ERRORLEVEL% shows them, and its dorv_dec_batch lines as printed, the
# program found on PATH as README.txt asks:
#   cmd_loops_check.sh WINE EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/check_lib.sh
. "$here/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$here/windows_lib.sh"
wine=$1
exe=$2
readme=$here/../../packaging/windows/README.txt
make_scratch windows_cmd_loops
mkdir "$work/files" "$work/files/sub folder"
printf 'first file' >"$work/files/a b.dat"
printf 'second file' >"$work/files/c.dat"
printf 'not a .dat' >"$work/files/keep.txt"
printf 'in a folder below' >"$work/files/sub folder/d e.dat"
for f in "a b.dat" c.dat keep.txt "sub folder/d e.dat"; do
  cp "$work/files/$f" "$work/$(echo "$f" | tr ' /' '__').original"
  xor_file "$work/files/$f" "$work/$(echo "$f" | tr ' /' '__').decoded" 0xC6
done
# Fails unless each of the files is as named: original or decoded.
expect() {
  for pair in "$@"; do
    f=${pair%=*}
    want=$work/$(echo "$f" | tr ' /' '__').${pair##*=}
    cmp -s "$work/files/$f" "$want" || fail "$f is not ${pair##*=}"
  done
  echo "files as expected: $*"
}
# The program found on PATH, as README.txt asks for.
WINEPATH=$(windows_path "$(dirname "$exe")")
export WINEPATH
cd "$work/files"

# Typed at the prompt: commands read from standard input take one %.
out=$(printf 'for %%f in (*.dat) do dorv_dec "%%f" 2\r\nexit\r\n' |
  "$wine" cmd 2>&1)
[ "$(printf '%s\n' "$out" | grep -o "$banner" | wc -l)" = 2 ] ||
  fail "the folder loop at the prompt: $out"
printf '%s\n' "$out" | grep -q 'error' && fail "an error: $out"
expect "a b.dat=decoded" c.dat=decoded keep.txt=original \
  "sub folder/d e.dat=original"

# The statuses as %ERRORLEVEL% shows them, after a folder loop.
printf '%s\r\n' '@echo off' 'for %%f in (*.dat) do dorv_dec "%%f" 2' \
  'echo status %ERRORLEVEL%' 'dorv_dec missing.dat 2' \
  'echo status %ERRORLEVEL%' 'attrib +r c.dat' 'dorv_dec c.dat 2' \
  'echo status %ERRORLEVEL%' 'attrib -r c.dat' >"$work/statuses.cmd"
out=$("$wine" cmd /c "$(windows_path "$work/statuses.cmd")" </dev/null 2>&1)
echo "$out"
[ "$out" = "$banner$cr
$banner$cr
status 0$cr
$banner$cr
File open error.$cr
status -1$cr
$banner$cr
File open error. (write)$cr
status -2$cr" ] || fail "the statuses"
expect "a b.dat=original" c.dat=original keep.txt=original \
  "sub folder/d e.dat=original"

# README.txt's dorv_dec_batch lines, as printed, one after another in a
# batch file, in a tree holding the names they give: each line's output
# and status, and the files as it leaves them.
grep '^  dorv_dec_batch ' "$readme" | grep -vF '[OPTION]' |
  sed 's/^  //' >"$work/batch_lines"
[ "$(wc -l <"$work/batch_lines")" = 3 ] ||
  fail "README.txt shows $(wc -l <"$work/batch_lines") dorv_dec_batch lines, not 3"
mkdir -p "$work/named/Archive" "$work/named/sub folder"
for f in scores.dat keep.txt Archive/old.dat Archive/notes.txt \
  "sub folder/d e.dat"; do
  printf 'named: %s' "$f" >"$work/named/$f"
  cp "$work/named/$f" "$work/$(echo "named/$f" | tr ' /' '__').original"
  xor_file "$work/named/$f" "$work/$(echo "named/$f" | tr ' /' '__').decoded" 0xC6
done
cd "$work/named"
while IFS= read -r line; do
  case $line in
  "dorv_dec_batch 2 scores.dat Archive")
    want="3 decoded, 0 not decoded.$cr"
    state="scores.dat=decoded keep.txt=original Archive/old.dat=decoded
      Archive/notes.txt=decoded sub_folder/d_e.dat=original" ;;
  "dorv_dec_batch -n -e dat 2 .")
    want=".\\scores.dat$cr
.\\Archive\\old.dat$cr
.\\sub folder\\d e.dat$cr
3 to be decoded, 0 not to be decoded.$cr"
    # The files as the line before left them: a dry run writes nothing.
    ;;
  "dorv_dec_batch -j 4 -e dat 2 .")
    want="3 decoded, 0 not decoded.$cr"
    state="scores.dat=original keep.txt=original Archive/old.dat=original
      Archive/notes.txt=decoded sub_folder/d_e.dat=decoded" ;;
  *) fail "README.txt's line $line: no outcome known for it here" ;;
  esac
  printf '@%s\r\n@echo status %%ERRORLEVEL%%\r\n' "$line" >"$work/line.cmd"
  capture "$wine" cmd /c "$(windows_path "$work/line.cmd")"
  [ "$out" = "$want
status 0$cr" ] || fail "README.txt's $line printed: $out"
  [ ! -s "$work/err" ] || fail "$line: standard error: $(cat "$work/err")"
  for pair in $(echo "$state" | tr ' ' '\n'); do
    f=$(echo "${pair%=*}" | tr _ ' ')
    want_file=$work/$(echo "named/$f" | tr ' /' '__').${pair##*=}
    cmp -s "$work/named/$f" "$want_file" || fail "after $line: $f is not ${pair##*=}"
  done
  echo "README.txt's $line: as expected"
done <"$work/batch_lines"
echo "cmd_loops_check.sh: passed"
