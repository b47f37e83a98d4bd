# Sourced by the checks that mount an image of their own, once they have set
# $scratch_name to the name of their scratch directory (a sourced file gets
# no arguments in every shell): makes $work under the current directory and
# $mnt inside it, and on exit, by whatever path, unmounts $mnt, detaches
# every loop device on $work/image and removes $work, but never while
# something may still be mounted there.
work=$(mktemp -d "$PWD/$scratch_name.XXXXXX")
mnt=$work/mnt
cleanup() {
  # A second signal must not cut this short, and runs still going on in the
  # background must be done before the file system can go.
  trap '' HUP INT TERM
  wait
  attempt=1
  while mountpoint -q "$mnt" && [ "$attempt" -le 5 ]; do
    umount "$mnt" 2>/dev/null || sleep 1
    attempt=$((attempt + 1))
  done
  if mountpoint -q "$mnt"; then umount -l "$mnt" || true; fi
  # Every loop device on the image, whether or not its name was taken yet.
  for device in $(losetup -n -O NAME -j "$work/image" 2>/dev/null); do
    losetup -d "$device" || true
  done
  # Never remove what may still be the mounted file system's files.
  if mountpoint -q "$mnt"; then
    echo "left mounted: $mnt"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
mkdir "$mnt"
