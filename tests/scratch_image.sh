# Sourced by the checks that mount an image of their own, once they have set
# $scratch_name to the name of their scratch directory (a sourced file gets
# no arguments in every shell): makes $work under the current directory and
# $mnt inside it, and on exit, by whatever path, unmounts $work/over (an
# overlay over $mnt's folders, where a check mounts one) and $mnt, detaches
# every loop device on $work/image and removes $work, but never while
# something may still be mounted there.
work=$(mktemp -d "$PWD/$scratch_name.XXXXXX")
mnt=$work/mnt
cleanup() {
  # A second signal must not cut this short, and runs still going on in the
  # background must be done before the file system can go.
  trap '' HUP INT TERM
  wait
  for point in "$work/over" "$mnt"; do
    attempt=1
    while mountpoint -q "$point" 2>/dev/null && [ "$attempt" -le 5 ]; do
      umount "$point" 2>/dev/null || sleep 1
      attempt=$((attempt + 1))
    done
    if mountpoint -q "$point" 2>/dev/null; then umount -l "$point" || true; fi
  done
  # Every loop device on the image, whether or not its name was taken yet.
  for device in $(losetup -n -O NAME -j "$work/image" 2>/dev/null); do
    losetup -d "$device" || true
  done
  # Never remove what may still be the mounted file system's files.
  if mountpoint -q "$mnt" || mountpoint -q "$work/over" 2>/dev/null; then
    echo "left mounted: $mnt or $work/over"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
mkdir "$mnt"
