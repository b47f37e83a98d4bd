#!/bin/sh
# Unix symbolic links inside a folder named, to a folder and to a file
# outside it: Wine shows them as the folder or file they lead to, with no
# reparse point, and they are left alone as links are, the files outside
# untouched, through dorv_dec_batch.exe and a drop target; opened below the
# folder by the file layer itself (final_path_guard_test), each is refused
# as not below it, as a junction or a link swapped in on Windows is:
#   links_check.sh WINE DORV_DEC_BATCH_EXE DROP_TARGET_MODE_2_EXE GUARD_TEST_EXE
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
batch_exe=$2
drop_exe=$3
guard_test=$4
start_wine
make_scratch windows_links
mkdir -p "$work/tree/sub" "$work/outside/folder" "$work/outside.original"
printf 'file a\n' >"$work/tree/a.dat"
printf 'file b\n' >"$work/tree/sub/b.dat"
printf 'outside file\n' >"$work/outside/file.dat"
printf 'in the outside folder\n' >"$work/outside/folder/c.dat"
ln -s "$work/outside/folder" "$work/tree/folder link"
ln -s ../../outside/file.dat "$work/tree/sub/file link.dat"
cp -a "$work/tree" "$work/tree.original"
cp -a "$work/outside/." "$work/outside.original"
tree=$(windows_path "$work/tree")
expect_outside_unchanged() {
  for f in file.dat folder/c.dat; do
    cmp -s "$work/outside/$f" "$work/outside.original/$f" ||
      fail "$1: the file outside, $f, changed"
  done
  echo "$1: the files outside are as they were"
}
# Runs $1 under Wine on the tree with the arguments after it; the lines
# and status of a run that leaves the two links alone.
run_on_tree() {
  what=$1
  shift
  capture timeout 120 "$wine" "$@" "$tree"
  echo "$out"
  echo "status $status"
  [ ! -s "$work/err" ] || fail "$what: standard error: $(cat "$work/err")"
  [ "$out" = "Left alone: 2 links inside folders, not followed.$cr
2 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "$what: the lines printed"
  expect_outside_unchanged "$what"
}
echo "== dorv_dec_batch.exe on the folder"
run_on_tree dorv_dec_batch.exe "$batch_exe" 2
expect_xored tree 0xC6 'a.dat
sub/b.dat'
echo "== the drop target, the folder dropped"
run_on_tree "the drop target" "$drop_exe"
expect_xored tree 0 ''
echo "== the file layer, opening below the folder"
capture timeout 120 "$wine" "$guard_test" "$tree"
cat "$work/out"
[ "$status" = 0 ] || fail "final_path_guard_test: status $status"
[ ! -s "$work/err" ] || fail "final_path_guard_test: standard error: $(cat "$work/err")"
expect_outside_unchanged "the file layer"
echo "links_check.sh: passed"
