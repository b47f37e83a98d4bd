#!/bin/sh
# A sparse file on a volume too full for its rewrite: refused with "File
# write error." and nothing written; on a volume with room, decoded:
#   space_check.sh WINE EXE
# A file system of its own, nearly full: mounting needs root, which CI has;
# elsewhere it exits 77, saying so.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
exe=$2
need_root "mounting needs root"
make_scratch windows_space
scratch_mount "$work/mnt" -t tmpfs -o size=4m tmpfs ||
  fail "cannot mount a tmpfs: $(cat "$work/mount.log")"
file=$work/mnt/sparse.dat
# 16 MiB, nearly all of it a hole: the rewrite would need 16 MiB where
# less than 4 are free.
printf 'some data at the start' >"$file"
truncate -s 16M "$file"
cp --sparse=always "$file" "$work/original"
blocks=$(stat -c %b "$file")
free=$(stat -f -c %a "$work/mnt")
capture "$wine" "$exe" "$(windows_path "$file")" 2
echo "output: $out"
echo "status: $status"
[ "$out" = "$banner$cr
File write error.$cr" ] || fail "not the output of a write error"
[ "$status" = 254 ] || fail "status $status, not -2"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
cmp -s "$file" "$work/original" || fail "the file changed"
[ "$(stat -c %b "$file")" = "$blocks" ] ||
  fail "the file has $(stat -c %b "$file") blocks, not $blocks"
[ "$(stat -f -c %a "$work/mnt")" = "$free" ] ||
  fail "free space $(stat -f -c %a "$work/mnt") blocks, not $free"
echo "nothing was written; blocks $blocks, free $free as before"
# The same file where the space is there: it decodes.
umount "$work/mnt"
mount -t tmpfs -o size=64m tmpfs "$work/mnt"
cp --sparse=always "$work/original" "$file"
capture "$wine" "$exe" "$(windows_path "$file")" 2
[ "$out" = "$banner$cr" ] && [ "$status" = 0 ] && [ ! -s "$work/err" ] ||
  fail "with room for it: status $status, $out"
xor_file "$work/original" "$work/decoded" 0xC6
cmp -s "$file" "$work/decoded" || fail "with room for it, not decoded"
echo "with room for it, the file decodes"
echo "space_check.sh: passed"
