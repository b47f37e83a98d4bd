#!/bin/sh
# The free-space check where blocks are shared with another file, which a
# rewrite must then allocate anew:
#   cow_space_check.sh xfs TOOL           XFS made with reflink=1
#   cow_space_check.sh btrfs-nocow TOOL   btrfs, files with copy-on-write
#                                         turned off (chattr +C)
# A reflinked copy shares every block with its original. On a volume whose
# free space is less than the file:
# - the reflinked copy is refused before any write: "File write error.",
#   status 254, no pwrite64 on it (strace), the file and the free space as
#   they were;
# - the same file, once its original is gone and its blocks are its own
#   again, is decoded in place: on these it needs no new space.
# Exits 77, saying why, where the volume cannot be had here (no root, no
# loop device, mkfs.xfs, mkfs.btrfs or strace missing, a mount the system
# refuses, as in a user namespace). CI has all of these, and scripts/check
# fails on a skip it does not list.
set -eu
kind=$1
tool=$2
banner='Dorv decode tool (Aug 16 2011) by the dorv_dec project'

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  exit 1
}

case $kind in
xfs) mkfs=mkfs.xfs ;;
btrfs-nocow) mkfs=mkfs.btrfs ;;
*) fail "no such file system: $kind" ;;
esac
[ "$(id -u)" = 0 ] || skip "mounting an image needs root"
for program in $mkfs chattr losetup mount umount mountpoint strace python3; do
  command -v "$program" >/dev/null ||
    skip "$program is missing (Debian: xfsprogs btrfs-progs e2fsprogs mount strace python3)"
done

scratch_name=cow_space
. "$(dirname "$0")/scratch_image.sh"
loop=

# XFS takes no volume under 300 MiB; the image is sparse.
truncate -s 400M "$work/image"
case $kind in
xfs) mkfs.xfs -q -m reflink=1 "$work/image" ;;
btrfs-nocow) mkfs.btrfs -q "$work/image" ;;
esac >"$work/mkfs.log" 2>&1 || fail "$mkfs: $(cat "$work/mkfs.log")"
loop=$(losetup -f --show "$work/image" 2>"$work/losetup.log") ||
  skip "no loop device: $(cat "$work/losetup.log")"
mount "$loop" "$mnt" 2>"$work/mount.log" ||
  skip "the system refused the mount: $(cat "$work/mount.log")"
dir=$mnt
if [ "$kind" = btrfs-nocow ]; then
  # Files made in the folder inherit its attribute; a reflink between two
  # such files is allowed.
  dir=$mnt/nocow
  mkdir "$dir"
  chattr +C "$dir" || fail "chattr +C on btrfs"
fi

free_bytes() {
  sync -f "$mnt"
  stat -f -c '%a %S' "$mnt" | { read -r blocks unit && echo $((blocks * unit)); }
}

size=$((64 * 1024 * 1024))
head -c "$size" /dev/urandom >"$dir/original.bin"
cp --reflink=always "$dir/original.bin" "$dir/copy.bin" ||
  fail "cp --reflink=always on $kind"
# All but 16 MiB of the rest taken, so the free space is less than the file.
filler=$(($(free_bytes) - 16 * 1024 * 1024))
fallocate -l "$filler" "$mnt/filler" || fail "fallocate -l $filler"
free=$(free_bytes)
[ "$free" -lt "$size" ] || fail "the volume still has $free bytes free"
cp "$dir/original.bin" "$work/expected"

# $1: the file; runs the tool on it under strace, which logs its writes. A
# sanitized build's leak check cannot run under a tracer.
run() {
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$work/strace.log" -P "$1" \
    -e trace=pwrite64 "$tool" "$1" 1 >"$work/out" 2>"$work/err" </dev/null &&
    status=0 || status=$?
}

run "$dir/copy.bin"
printf '%s\nFile write error.\n' "$banner" | cmp -s - "$work/out" ||
  fail "reflinked copy: printed $(od -c "$work/out" | head -n 4)"
[ "$status" = 254 ] || fail "reflinked copy: status $status, not 254"
[ ! -s "$work/err" ] || fail "reflinked copy: standard error: $(cat "$work/err")"
! grep -q pwrite64 "$work/strace.log" ||
  fail "reflinked copy: written before the check: $(grep -c pwrite64 "$work/strace.log") pwrite64 calls"
cmp -s "$dir/copy.bin" "$work/expected" || fail "reflinked copy: the file changed"
[ "$(free_bytes)" = "$free" ] ||
  fail "reflinked copy: free space $free bytes before, $(free_bytes) after"
echo "$kind: reflinked copy of $size bytes, $free bytes free: File write error., nothing written"

# Its blocks are its own once the original is gone, which frees none.
rm "$dir/original.bin"
free=$(free_bytes)
[ "$free" -lt "$size" ] || fail "the volume has $free bytes free now"
run "$dir/copy.bin"
[ "$status" = 0 ] || fail "unshared file: status $status, printed $(cat "$work/out")"
printf '%s\n' "$banner" | cmp -s - "$work/out" ||
  fail "unshared file: printed $(od -c "$work/out" | head -n 4)"
[ ! -s "$work/err" ] || fail "unshared file: standard error: $(cat "$work/err")"
python3 -c 'import sys
with open(sys.argv[1], "rb") as f: want = bytes(b ^ 0x3C for b in f.read())
with open(sys.argv[2], "rb") as f: got = f.read()
sys.exit(0 if got == want else 1)' "$work/expected" "$dir/copy.bin" ||
  fail "unshared file: not decoded"
echo "$kind: unshared file of $size bytes, $free bytes free: decoded in place"
echo "cow_space_check.sh $kind: passed"
