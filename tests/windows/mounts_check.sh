#!/bin/sh
# Two folders on two tmpfs mounts, whose files have the same inode number:
# Wine gives every Unix mount without a drive letter of its own one volume
# serial number, so only the device tells the two files apart. Both are
# decoded, by dorv_dec_batch.exe, and each once when named twice:
#   mounts_check.sh WINE DORV_DEC_BATCH_EXE
# Mounting needs root, which CI has; elsewhere, or where the system refuses
# the mount, it exits 77, saying so.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
exe=$2
need_root "mounting needs root"
start_wine
make_scratch windows_mounts
for m in one two; do
  scratch_mount "$work/$m" -t tmpfs -o size=1m tmpfs ||
    skip "the system refused a tmpfs mount: $(cat "$work/mount.log")"
  printf 'the file on mount %s\n' "$m" >"$work/$m/data.dat"
done
inode_one=$(stat -c %i "$work/one/data.dat")
inode_two=$(stat -c %i "$work/two/data.dat")
[ "$inode_one" = "$inode_two" ] ||
  fail "the two files have inodes $inode_one and $inode_two, not one number"
[ "$(stat -c %d "$work/one")" != "$(stat -c %d "$work/two")" ] ||
  fail "the two mounts have one device"
echo "both files are inode $inode_one, on devices $(stat -c %d "$work/one") and $(stat -c %d "$work/two")"
for m in one two; do cp -a "$work/$m/data.dat" "$work/$m.data"; done
one=$(windows_path "$work/one")
two=$(windows_path "$work/two")
# Runs dorv_dec_batch.exe with the arguments given; fails unless it
# decoded two files and each of them once.
expect_both_decoded() {
  capture timeout 120 "$wine" "$exe" "$@"
  echo "$out"
  echo "status $status"
  [ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
  [ "$out" = "2 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "the lines printed"
  for m in one two; do
    xor_file "$work/$m.data" "$work/expected" 0xC6
    cmp -s "$work/$m/data.dat" "$work/expected" ||
      fail "the file on mount $m is not decoded once"
    cp "$work/$m/data.dat" "$work/$m.data"
  done
  echo "both decoded, each once"
}
echo "== the two folders"
expect_both_decoded 2 "$one" "$two"
echo "== the two files, and each folder too"
expect_both_decoded 2 "$one\\data.dat" "$two\\data.dat" "$one" "$two"
echo "mounts_check.sh: passed"
