#!/bin/sh
# dorv_dec_batch where the room for rewrites holds fewer of them than the
# batch would run at once: each file's own check passes, but not all of
# them together.
#   batch_space_check.sh btrfs BATCH          a 512 MiB btrfs with about
#       45 MiB free, eight files of 30 MB in one folder: default jobs, then
#       -j 8
#   batch_space_check.sh btrfs-qgroup BATCH   a btrfs subvolume whose qgroup
#       limit is 30 MiB above its use, six files of 20 MB: -j 6
#   batch_space_check.sh xfs BATCH            XFS made with reflink=1, about
#       45 MiB free, eight reflinked copies of one 20 MB file (the original
#       outside the batch): -j 8
# In every case: each file afterwards is byte for byte as it was or its XOR
# with mode 1's key, and nothing else (not damaged); no line says a file
# was damaged; at least one file was decoded; the summary counts as decoded
# exactly the files that changed, and every file once; the status is 0 if
# all were decoded, else 1; standard error is empty. On XFS the copies
# refused are still shared with the original, and the free space is what
# it was less what the decoded ones took.
# Exits 77, saying why, where the volume cannot be had here (no root, no
# loop device, a program missing, a mount the system refuses, as in a user
# namespace). CI has all of these, and scripts/check fails on a skip it does
# not list.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
kind=$1
batch=$2

case $kind in
xfs) needs="mkfs.xfs filefrag" ;;
btrfs) needs="mkfs.btrfs" ;;
btrfs-qgroup) needs="mkfs.btrfs btrfs" ;;
*) fail "no such case: $kind" ;;
esac
need_root "mounting an image needs root"
# shellcheck disable=SC2086  # one word a program
need_programs $needs losetup mount umount mountpoint fallocate cksum \
  -- "Debian: xfsprogs btrfs-progs mount util-linux coreutils"

# The image is made under the build tree, on a disk rather than in memory.
make_scratch batch_space "$PWD"
mnt=$work/mnt
filler=$mnt/filler
scratch_mount_point "$mnt"
case $kind in
xfs) scratch_image 400M ;; # XFS takes no volume under 300 MiB
*) scratch_image 512M ;;
esac
case $kind in
xfs) mkfs.xfs -q -m reflink=1 "$work/image" ;;
*) mkfs.btrfs -q "$work/image" ;;
esac >"$work/mkfs.log" 2>&1 || fail "mkfs: $(cat "$work/mkfs.log")"
loop=$(losetup -f --show "$work/image" 2>"$work/losetup.log") ||
  skip "no loop device: $(cat "$work/losetup.log")"
mount "$loop" "$mnt" 2>"$work/mount.log" ||
  skip "the system refused the mount: $(cat "$work/mount.log")"

# $1: a file; prints its checksum as it is and that of its XOR with mode
# 1's key.
sums_of() {
  as_is=$(cksum <"$1")
  xored=$(xor_file "$1" /dev/stdout 0x3C | cksum)
  printf '%s %s\n' "${as_is%% *}" "${xored%% *}"
}

# $1: the folder; keeps each file's sums in $work/sums, a line "AS-IS XORED
# NAME" a file.
record_sums() {
  : >"$work/sums"
  for file in "$1"/*; do
    printf '%s %s\n' "$(sums_of "$file")" "$file" >>"$work/sums"
  done
}

# $1: what the case is. Holds the run just captured against the sums kept
# before it; sets $decoded.
expect_each_file_whole() {
  [ ! -s "$work/err" ] || fail "$1: standard error: $(cat "$work/err")"
  ! grep -q '(file damaged)$' "$work/out" ||
    fail "$1: a file damaged: $(grep '(file damaged)$' "$work/out")"
  files=0
  decoded=0
  while read -r as_is xored file; do
    files=$((files + 1))
    now=$(cksum <"$file")
    now=${now%% *}
    if [ "$now" = "$xored" ]; then
      decoded=$((decoded + 1))
    elif [ "$now" != "$as_is" ]; then
      fail "$1: $file is neither as it was nor decoded: printed $out"
    fi
  done <"$work/sums"
  summary=$(tail -n 1 "$work/out")
  said_decoded=${summary%% decoded, *}
  said_not=${summary#* decoded, }
  said_not=${said_not% not decoded.}
  [ "$summary" = "$said_decoded decoded, $said_not not decoded." ] ||
    fail "$1: no summary: $out"
  [ "$said_decoded" = "$decoded" ] ||
    fail "$1: $decoded files decoded, the summary says $said_decoded: $out"
  [ $((said_decoded + said_not)) = "$files" ] ||
    fail "$1: $files files, the summary counts $((said_decoded + said_not)): $out"
  [ "$(wc -l <"$work/out")" = $((said_not + 1)) ] ||
    fail "$1: not one line a file not decoded: $out"
  if [ "$said_not" = 0 ]; then expected_status=0; else expected_status=1; fi
  [ "$status" = "$expected_status" ] ||
    fail "$1: status $status, not $expected_status: $out"
  [ "$decoded" -ge 1 ] || fail "$1: nothing decoded: $out"
  echo "$kind: $1: $decoded of $files decoded, none damaged"
}

dir=$mnt/d
case $kind in
btrfs)
  mkdir "$dir"
  for i in 1 2 3 4 5 6 7 8; do
    head -c 30000000 /dev/urandom >"$dir/$i.bin"
  done
  for jobs in "" -j8; do
    # Read again before each run, once synced: what a run before freed
    # shows only once the file system has committed it.
    leave_free $((45 * 1024 * 1024))
    record_sums "$dir"
    # shellcheck disable=SC2086  # no word for the default jobs
    capture "$batch" $jobs 1 "$dir"
    expect_each_file_whole "eight files of 30 MB, $free bytes free, ${jobs:-the default jobs}"
  done
  ;;
btrfs-qgroup)
  # The kernel shows the qgroup's use in sysfs, which a chroot may not have
  # mounted: the check gives it one for its own run.
  if ! [ -d /sys/fs/btrfs ]; then
    mount -t sysfs sysfs /sys || fail "no sysfs at /sys, and mounting one failed"
    on_exit 'umount /sys'
  fi
  btrfs quota enable "$mnt" || fail "btrfs quota enable"
  btrfs subvolume create "$dir" >/dev/null || fail "btrfs subvolume create"
  for i in 1 2 3 4 5 6; do
    head -c 20000000 /dev/urandom >"$dir/$i.bin"
  done
  sync -f "$mnt"
  fsid=$(btrfs filesystem show "$mnt" | sed -n 's/.*uuid: //p')
  qgroup=/sys/fs/btrfs/$fsid/qgroups/0_$(btrfs inspect-internal rootid "$dir")
  [ -r "$qgroup/referenced" ] || fail "no qgroup in sysfs: $qgroup"
  referenced=$(cat "$qgroup/referenced")
  btrfs qgroup limit $((referenced + 30 * 1024 * 1024)) "$dir" ||
    fail "btrfs qgroup limit"
  record_sums "$dir"
  capture "$batch" -j 6 1 "$dir"
  expect_each_file_whole "six files of 20 MB, a qgroup limit 30 MiB above their use, -j 6"
  ;;
xfs)
  head -c 20000000 /dev/urandom >"$mnt/original.bin"
  mkdir "$dir"
  for i in 1 2 3 4 5 6 7 8; do
    cp --reflink=always "$mnt/original.bin" "$dir/$i.bin" ||
      fail "cp --reflink=always on xfs"
  done
  leave_free $((45 * 1024 * 1024))
  record_sums "$dir"
  capture "$batch" -j 8 1 "$dir"
  expect_each_file_whole "eight reflinked copies of 20 MB, $free bytes free, -j 8"
  # A copy refused must still share every block with the original: had its
  # blocks been unshared and the rewrite then refused, the space would be
  # lost to the others for nothing.
  while read -r as_is xored file; do
    now=$(cksum <"$file")
    [ "${now%% *}" = "$as_is" ] || continue
    filefrag -v "$file" >"$work/filefrag.log" ||
      fail "filefrag -v $file: $(cat "$work/filefrag.log")"
    unshared=$(grep -E '^ *[0-9]+:' "$work/filefrag.log" | grep -vc shared) || :
    [ "$unshared" = 0 ] ||
      fail "refused, but $unshared extents unshared: $file: $(tail -n 1 "$work/filefrag.log")"
  done <"$work/sums"
  # What the decoded copies took, each its own blocks now: 4883 blocks of
  # 4 KiB for 20 MB. Besides, XFS rounds a copy-on-write allocation up to
  # its extent size hint (32 blocks: 13 more here, given back later by its
  # own timer, so the figure may move either way), and takes a few blocks
  # for its extent and reference-count trees: about 100 KiB for two copies
  # decoded one at a time. 1 MiB in all is far more than those, and far less
  # than the 20 MB that one copy unshared and then refused would take.
  after=$(free_bytes)
  took=$((decoded * 4883 * 4096))
  lost=$((free - after - took))
  if [ "$lost" -lt -1048576 ] || [ "$lost" -gt 1048576 ]; then
    fail "free space $free bytes before, $after after, $decoded decoded taking $took: $lost bytes otherwise gone"
  fi
  echo "$kind: free space $free bytes before, $after after: the $decoded decoded took $((free - after))"
  ;;
esac
echo "batch_space_check.sh $kind: passed"
