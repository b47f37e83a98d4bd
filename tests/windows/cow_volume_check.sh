#!/bin/sh
# A file on btrfs, reached by a drive letter of its own, which Wine names
# NTFS as it names every Unix file system: its rewrite takes new blocks,
# so with less free space than the file and the margin it is refused with
# "File write error." and left as it was; with room for both, decoded:
#   cow_volume_check.sh WINE EXE
# The image and its mount need root and a loop device, which CI has;
# elsewhere, or where the system refuses the mount, it exits 77, saying so.
# Wine knows a drive letter only from when its server starts, so the runs
# here have a prefix of their own beside the suite's, sharing its drive C:.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
exe=$2
need_root "mounting an image needs root"
need_programs mkfs.btrfs losetup -- "Debian: btrfs-progs mount"
start_wine
suite_prefix=${WINEPREFIX:?the suite\'s Wine prefix}
# The image is made under the build tree, on a disk rather than in memory.
make_scratch windows_cow_volume "$PWD"
scratch_image 300M
mkfs.btrfs -q "$work/image" >"$work/mkfs.log" 2>&1 ||
  fail "mkfs.btrfs: $(cat "$work/mkfs.log")"
loop=$(losetup -f --show "$work/image" 2>"$work/losetup.log") ||
  skip "no loop device: $(cat "$work/losetup.log")"
scratch_mount "$work/mnt" "$loop" ||
  skip "the system refused the mount: $(cat "$work/mount.log")"
prefix=$work/prefix
mkdir -p "$prefix/dosdevices"
cp "$suite_prefix"/*.reg "$suite_prefix/.update-timestamp" "$prefix/"
ln -s "$suite_prefix/drive_c" "$prefix/drive_c"
ln -s ../drive_c "$prefix/dosdevices/c:"
ln -s / "$prefix/dosdevices/z:"
ln -s "$work/mnt" "$prefix/dosdevices/d:"
# The prefix's server, which would hold the mount, ends before it goes.
on_exit 'WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null'
export WINEPREFIX="$prefix"
free_bytes() {
  sync -f "$work/mnt"
  stat -f -c '%a %S' "$work/mnt" | { read -r blocks unit && echo $((blocks * unit)); }
}
size=$((60 * 1024 * 1024))
margin=$((256 * 1024 + size / 128))
head -c "$size" /dev/urandom >"$work/mnt/data.dat"
cp "$work/mnt/data.dat" "$work/original"
# About 20 MiB left free, whatever btrfs keeps back for itself.
fallocate -l $(($(free_bytes) - 20 * 1024 * 1024)) "$work/mnt/filler" ||
  fail "fallocate of the filler"
free=$(free_bytes)
[ "$free" -lt $((size + margin)) ] && [ "$free" -gt 0 ] ||
  fail "$free bytes free: not less than $((size + margin))"
echo "the file $size bytes, $free bytes free, the margin $margin"
capture timeout 120 "$wine" "$exe" 'D:\data.dat' 2
echo "output: $out"
echo "status: $status"
[ "$out" = "$banner$cr
File write error.$cr" ] || fail "not the output of a refused rewrite"
[ "$status" = 254 ] || fail "status $status, not -2"
[ ! -s "$work/err" ] || fail "standard error: $(cat "$work/err")"
cmp -s "$work/mnt/data.dat" "$work/original" || fail "the file changed"
echo "refused, the file as it was"
# With room for the file and the margin: decoded.
rm "$work/mnt/filler"
free=$(free_bytes)
[ "$free" -gt $((size + margin)) ] || fail "only $free bytes free once the filler is gone"
capture timeout 120 "$wine" "$exe" 'D:\data.dat' 2
[ "$out" = "$banner$cr" ] && [ "$status" = 0 ] && [ ! -s "$work/err" ] ||
  fail "with $free bytes free: status $status, $out"
xor_file "$work/original" "$work/decoded" 0xC6
cmp -s "$work/mnt/data.dat" "$work/decoded" || fail "with room for it, not decoded"
echo "with $free bytes free, the file decodes"
echo "cow_volume_check.sh: passed"
