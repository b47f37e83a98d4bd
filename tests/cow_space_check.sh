#!/bin/sh
# The free-space rule where a rewrite may need new blocks:
#   cow_space_check.sh xfs TOOL           XFS made with reflink=1
#   cow_space_check.sh btrfs-nocow TOOL   btrfs, files with copy-on-write
#                                         turned off (chattr +C)
#   cow_space_check.sh btrfs TOOL         btrfs with copy-on-write, under
#                                         overlayfs and under a qgroup limit
# A refused rewrite prints "File write error." and exits 254 with no pwrite64
# and no fallocate that unshared anything on the file (strace), the file and
# the free space as they were. The margin is the one rewrite_space.h adds for new blocks' metadata:
# 256 KiB and 1/128 of the bytes.
# On xfs and btrfs-nocow:
# - a reflinked copy shares every block with its original: with less free
#   space than the file it is refused;
# - XFS: the same copy at the margin: with its size and the margin, less one
#   block, free it is refused; with exactly its size and the margin it is
#   decoded in place, its blocks unshared first, and refused where the
#   unsharing fails for want of space or quota (strace injects ENOSPC and
#   EDQUOT);
# - the copy once its original is gone, its blocks its own again: with a
#   FIEMAP that fails (strace injects EIO) its whole size is needed and it
#   is refused; otherwise it is decoded in place, with less free than it,
#   and on XFS with less free than the margin, since it needs no new block;
# - XFS: a file of its own blocks around an inner hole of 4 MiB: with the
#   hole and its margin, less one block, free it is refused; with exactly
#   those free it is decoded;
# - a fresh file, not yet synced, whose blocks are still being allocated
#   (delayed allocation), with less free space than it and the margin:
#   decoded in place.
# On btrfs:
# - a file in the upper layer of an overlay over a btrfs with less free space
#   than it: refused through the overlay and through btrfs; with its size
#   and the margin free, decoded through the overlay;
# - a file in a subvolume whose qgroup limit leaves less room than its size
#   and the margin, on a volume with room to spare: refused; with exactly
#   that room, decoded; the same for the limit on what a qgroup holds alone
#   (exclusive), set by itself on another subvolume.
# Exits 77, saying why, where the volume cannot be had here (no root, no
# loop device, a program missing, a mount the system refuses, as in a user
# namespace). CI has all of these, and scripts/check fails on a skip it does
# not list.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
kind=$1
tool=$2

case $kind in
xfs) needs="mkfs.xfs filefrag" ;;
btrfs-nocow) needs="mkfs.btrfs chattr filefrag" ;;
btrfs) needs="mkfs.btrfs btrfs" ;;
*) fail "no such file system: $kind" ;;
esac
need_root "mounting an image needs root"
# shellcheck disable=SC2086  # one word a program
need_programs $needs losetup mount umount mountpoint fallocate strace \
  -- "Debian: xfsprogs btrfs-progs e2fsprogs mount util-linux strace"

# The image is made under the build tree, on a disk rather than in memory.
make_scratch cow_space "$PWD"
mnt=$work/mnt
scratch_mount_point "$mnt"
loop=

# XFS takes no volume under 300 MiB; the image is sparse.
scratch_image 400M
case $kind in
xfs) mkfs.xfs -q -m reflink=1 "$work/image" ;;
btrfs*) mkfs.btrfs -q "$work/image" ;;
esac >"$work/mkfs.log" 2>&1 || fail "mkfs: $(cat "$work/mkfs.log")"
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

# The free space on $mnt, and leave_free and margin: check_lib.sh.
filler=$mnt/filler

# $1: the file; runs the tool on it under strace, which logs its writes,
# unsharing and ioctls and injects what the rest of the arguments ask for. A sanitized
# build's leak check cannot run under a tracer.
run() {
  file=$1
  shift
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o "$work/strace.log" -P "$file" \
    -e trace=pwrite64,fallocate,ioctl "$@" "$tool" "$file" 1 \
    >"$work/out" 2>"$work/err" </dev/null && status=0 || status=$?
}

# $1: what the case is; $2: the file, which must hold $work/expected. The
# free space must be $free.
expect_refused() {
  printf '%s\nFile write error.\n' "$banner" | cmp -s - "$work/out" ||
    fail "$1: printed $(od -c "$work/out" | head -n 4)"
  [ "$status" = 254 ] || fail "$1: status $status, not 254"
  [ ! -s "$work/err" ] || fail "$1: standard error: $(cat "$work/err")"
  ! grep -Eq 'pwrite64|fallocate.* = 0$' "$work/strace.log" ||
    fail "$1: written or unshared: $(grep -Ec 'pwrite64|fallocate.* = 0$' "$work/strace.log") calls"
  cmp -s "$2" "$work/expected" || fail "$1: the file changed"
  [ "$(free_bytes)" = "$free" ] ||
    fail "$1: free space $free bytes before, $(free_bytes) after"
  echo "$kind: $1, $(stat -c %s "$2") bytes, $free bytes free: File write error., nothing written"
}

# $1: what the case is; $2: the file, which held $work/expected. Leaves
# $work/expected holding what the file holds now.
expect_decoded() {
  [ "$status" = 0 ] || fail "$1: status $status, printed $(cat "$work/out")"
  printf '%s\n' "$banner" | cmp -s - "$work/out" ||
    fail "$1: printed $(od -c "$work/out" | head -n 4)"
  [ ! -s "$work/err" ] || fail "$1: standard error: $(cat "$work/err")"
  xor_file "$work/expected" "$work/decoded" 0x3C
  cmp -s "$work/decoded" "$2" || fail "$1: not decoded"
  cp "$2" "$work/expected"
  echo "$kind: $1, $(stat -c %s "$2") bytes, $free bytes free: decoded in place"
}

size=$((64 * 1024 * 1024))

# The btrfs ioctl that tells whether copy-on-write is off comes first there,
# FIEMAP after it: FIEMAP is made to fail, and every ioctl after it, since a
# rewrite that does not fit measures the file again once the file system
# has committed what it freed.
case $kind in
xfs) fiemap_call=1 ;;
*) fiemap_call=2 ;;
esac

if [ "$kind" != btrfs ]; then
  head -c "$size" /dev/urandom >"$dir/original.bin"
  cp --reflink=always "$dir/original.bin" "$dir/copy.bin" ||
    fail "cp --reflink=always on $kind"
  cp "$dir/original.bin" "$work/expected"
  leave_free $((16 * 1024 * 1024))
  run "$dir/copy.bin"
  expect_refused "reflinked copy" "$dir/copy.bin"

  if [ "$kind" = xfs ]; then
    leave_free $((size + $(margin "$size") - 4096))
    run "$dir/copy.bin"
    expect_refused "reflinked copy, a block short of the margin" "$dir/copy.bin"
    leave_free $((size + $(margin "$size")))
    for error in ENOSPC EDQUOT; do
      run "$dir/copy.bin" -e inject=fallocate:error=$error:when=1
      grep -q "FALLOC_FL_UNSHARE_RANGE.*$error.*INJECTED" "$work/strace.log" ||
        fail "unsharing did not fail: $(grep fallocate "$work/strace.log")"
      expect_refused "reflinked copy at the margin, unsharing failing with $error" "$dir/copy.bin"
    done
    run "$dir/copy.bin"
    expect_decoded "reflinked copy at the margin" "$dir/copy.bin"
    grep -q 'fallocate(.*FALLOC_FL_UNSHARE_RANGE.* = 0' "$work/strace.log" ||
      fail "reflinked copy at the margin: not unshared first"
    cp "$dir/original.bin" "$dir/copy.bin"
    cp "$dir/original.bin" "$work/expected"
  fi

  # Its blocks are its own once the original is gone, which frees none.
  rm "$dir/original.bin"
  leave_free $((16 * 1024 * 1024))
  run "$dir/copy.bin" -e inject=ioctl:error=EIO:when=$fiemap_call+
  grep -q 'FS_IOC_FIEMAP.*INJECTED' "$work/strace.log" ||
    fail "FIEMAP did not fail: $(grep ioctl "$work/strace.log")"
  expect_refused "own blocks, FIEMAP failing" "$dir/copy.bin"
  run "$dir/copy.bin"
  expect_decoded "own blocks" "$dir/copy.bin"
  if [ "$kind" = xfs ]; then
    # None of its blocks needs a new one, so not even the margin is needed.
    leave_free $((128 * 1024))
    run "$dir/copy.bin"
    expect_decoded "own blocks, less free than the margin" "$dir/copy.bin"
  fi
  rm "$dir/copy.bin"

  if [ "$kind" = xfs ]; then
    # Its own blocks around a hole of 4 MiB: the hole alone needs new
    # blocks, and the margin for them.
    hole=$((4 * 1024 * 1024))
    head -c "$size" /dev/urandom >"$dir/holed.bin"
    fallocate -p -o $((size / 2)) -l "$hole" "$dir/holed.bin" ||
      fail "fallocate -p on xfs"
    sync -f "$mnt"
    [ $(($(stat -c %b "$dir/holed.bin") * 512)) = $((size - hole)) ] ||
      fail "holed file: $(stat -c %b "$dir/holed.bin") blocks of 512 bytes"
    cp "$dir/holed.bin" "$work/expected"
    leave_free $((hole + $(margin "$hole") - 4096))
    run "$dir/holed.bin"
    expect_refused "an inner hole of $hole bytes, a block short of it and its margin" "$dir/holed.bin"
    leave_free $((hole + $(margin "$hole")))
    run "$dir/holed.bin"
    expect_decoded "an inner hole of $hole bytes, with it and its margin free" "$dir/holed.bin"
    rm "$dir/holed.bin"
  fi

  # Written just now, and not synced: its blocks are reserved, not placed.
  # XFS counts what it reserves as taken; btrfs shows it free until the
  # blocks are placed, so there the free space is left short of the margin
  # before the file is written. The system may write the file out at once
  # when other programs leave much unwritten (a busy build machine): then
  # it is written anew, a few times at most.
  size=$((16 * 1024 * 1024))
  case $kind in
  xfs) leave_free $((size + 8 * 1024 * 1024)) ;;
  *) leave_free $((size + 64 * 1024)) ;;
  esac
  attempt=1
  while :; do
    head -c "$size" /dev/urandom >"$dir/fresh.bin"
    filefrag -v "$dir/fresh.bin" >"$work/filefrag.log"
    grep -q delalloc "$work/filefrag.log" || [ "$attempt" -ge 5 ] || {
      rm "$dir/fresh.bin"
      leave_free "$free"
      attempt=$((attempt + 1))
      continue
    }
    break
  done
  grep -q delalloc "$work/filefrag.log" ||
    fail "fresh file: placed at once in $attempt tries: $(cat "$work/filefrag.log")"
  cp "$dir/fresh.bin" "$work/expected"
  free=$(stat -f -c '%a %S' "$mnt" | { read -r blocks unit && echo $((blocks * unit)); })
  [ "$free" -lt $((size + $(margin "$size"))) ] ||
    fail "fresh file: $free bytes free"
  run "$dir/fresh.bin"
  expect_decoded "fresh file, not synced" "$dir/fresh.bin"
else
  over=$work/over
  scratch_mount_point "$over"
  mkdir "$mnt/lower" "$mnt/upper" "$mnt/work"
  mount -t overlay overlay -o "lowerdir=$mnt/lower,upperdir=$mnt/upper,workdir=$mnt/work" \
    "$over" 2>"$work/mount.log" ||
    skip "the system refused an overlay: $(cat "$work/mount.log")"
  head -c "$size" /dev/urandom >"$over/data.bin"
  cp "$over/data.bin" "$work/expected"
  leave_free $((16 * 1024 * 1024))
  run "$over/data.bin"
  expect_refused "overlayfs over btrfs" "$over/data.bin"
  run "$mnt/upper/data.bin"
  expect_refused "its upper layer's file" "$mnt/upper/data.bin"
  leave_free $((size + $(margin "$size")))
  run "$over/data.bin"
  expect_decoded "overlayfs over btrfs at the margin" "$over/data.bin"
  umount "$over"
  rm -f "$mnt/upper/data.bin" "$filler"

  # Room to spare on the volume; the qgroup's limit is what is short. The
  # tool reads the limit where the kernel shows it, in sysfs, which a chroot
  # may not have mounted: the check gives it one for its own run.
  if ! [ -d /sys/fs/btrfs ]; then
    mount -t sysfs sysfs /sys || fail "no sysfs at /sys, and mounting one failed"
    on_exit 'umount /sys'
  fi
  btrfs quota enable "$mnt" || fail "btrfs quota enable"
  btrfs subvolume create "$mnt/limited" >/dev/null || fail "btrfs subvolume create"
  size=$((16 * 1024 * 1024))
  head -c "$size" /dev/urandom >"$mnt/limited/data.bin"
  cp "$mnt/limited/data.bin" "$work/expected"
  sync -f "$mnt"
  fsid=$(btrfs filesystem show "$mnt" | sed -n 's/.*uuid: //p')
  id=$(btrfs inspect-internal rootid "$mnt/limited")
  qgroup=/sys/fs/btrfs/$fsid/qgroups/0_$id
  [ -r "$qgroup/referenced" ] || fail "no qgroup in sysfs: $qgroup"
  referenced=$(cat "$qgroup/referenced")
  btrfs qgroup limit $((referenced + size / 2)) "$mnt/limited" ||
    fail "btrfs qgroup limit"
  free=$(free_bytes)
  run "$mnt/limited/data.bin"
  expect_refused "qgroup limit $((size / 2)) bytes above its use" "$mnt/limited/data.bin"
  btrfs qgroup limit $((referenced + size + $(margin "$size"))) "$mnt/limited" ||
    fail "btrfs qgroup limit"
  run "$mnt/limited/data.bin"
  expect_decoded "qgroup limit at the margin above its use" "$mnt/limited/data.bin"

  # The limit on what the qgroup holds alone (btrfs qgroup limit -e), set
  # by itself on a subvolume of its own: the referenced limit above binds
  # nothing here.
  btrfs subvolume create "$mnt/alone" >/dev/null || fail "btrfs subvolume create"
  head -c "$size" /dev/urandom >"$mnt/alone/data.bin"
  cp "$mnt/alone/data.bin" "$work/expected"
  sync -f "$mnt"
  qgroup=/sys/fs/btrfs/$fsid/qgroups/0_$(btrfs inspect-internal rootid "$mnt/alone")
  [ -r "$qgroup/exclusive" ] || fail "no qgroup in sysfs: $qgroup"
  exclusive=$(cat "$qgroup/exclusive")
  btrfs qgroup limit -e $((exclusive + size / 2)) "$mnt/alone" ||
    fail "btrfs qgroup limit -e"
  # The kernel's flags for the exclusive limit alone.
  [ "$(cat "$qgroup/limit_flags")" = 2 ] ||
    fail "qgroup limit flags $(cat "$qgroup/limit_flags"), not the exclusive limit's alone"
  free=$(free_bytes)
  run "$mnt/alone/data.bin"
  expect_refused "exclusive qgroup limit $((size / 2)) bytes above its use" "$mnt/alone/data.bin"
  btrfs qgroup limit -e $((exclusive + size + $(margin "$size"))) "$mnt/alone" ||
    fail "btrfs qgroup limit -e"
  run "$mnt/alone/data.bin"
  expect_decoded "exclusive qgroup limit at the margin above its use" "$mnt/alone/data.bin"
fi
echo "cow_space_check.sh $kind: passed"
