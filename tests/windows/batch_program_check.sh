#!/bin/sh
# dorv_dec_batch.exe as a prompt runs it: a folder, several files at once,
# the extension in any case, names from a list in UTF-8, a usage error;
# every line ends in CR LF, and standard error stays empty:
#   batch_program_check.sh WINE DORV_DEC_BATCH_EXE
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
exe=$2
start_wine
make_scratch windows_batch_program
mkdir -p "$work/tree/sub folder"
for f in a.dat B.DAT "sub folder/c & d.dat" keep.txt "日本語 €.dat"; do
  printf 'file %s\n' "$f" >"$work/tree/$f"
done
cp -a "$work/tree" "$work/tree.original"
# Fails unless the files of the tree named in $1 (one a line) are their
# originals XORed with mode 2's key and the rest as they were.
expect_tree() { expect_xored tree 0xC6 "$1"; }
# Runs dorv_dec_batch.exe with the arguments given; sets out and status.
batch() {
  capture timeout 120 "$wine" "$exe" "$@"
  echo "$out"
  echo "status $status"
  [ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
}
tree=$(windows_path "$work/tree")
echo "== a folder, 4 at once, -e dat"
batch -j 4 -e dat 2 "$tree"
[ "$out" = "4 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
  fail "the lines printed"
expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
日本語 €.dat'
echo "== a list of names in UTF-8, one of them twice, and one missing"
printf '%s\0%s\0%s\0%s' "$tree\\日本語 €.dat" "$tree\\keep.txt" \
  "$tree\\日本語 €.dat" "$tree\\missing.dat" >"$work/list"
batch "--files0-from=$(windows_path "$work/list")" 2
[ "$out" = "$tree\\missing.dat: File open error.$cr
2 decoded, 1 not decoded.$cr" ] && [ "$status" = 1 ] || fail "the lines printed"
expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
keep.txt'
echo "== a usage error"
batch --jobs=x 2 "$tree"
[ "$out" = "dorv_dec_batch: invalid number of jobs: 'x'$cr
Try 'dorv_dec_batch --help' for more information.$cr" ] && [ "$status" = 2 ] ||
  fail "the lines printed"
expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
keep.txt'
echo "batch_program_check.sh: passed"
