# shellcheck shell=sh disable=SC2034  # what it sets is for the checks
# What every shell check shares, sourced (after `set -eu`) by a path
# relative to the check itself, since CTest runs each as
# `sh path/to/check.sh ...` from the build tree:
#   . "$(dirname "$0")/check_lib.sh"
#
# Outcomes, one form for every check:
#   skip REASON...     prints "SKIP: REASON" and exits 77, which CTest
#                      counts as skipped (SKIP_RETURN_CODE 77)
#   fail WHAT...       prints "FAIL: WHAT" and exits 1; WHAT says what
#                      failed, for the log is all a failure leaves behind
#   need_root WHY...   skips, saying WHY, unless run as root
#   need_programs PROGRAM... [-- WHERE]     skips, naming the missing ones
#   require_programs PROGRAM... [-- WHERE]  fails, naming the missing ones
#                      (WHERE says which packages hold them)
# Scratch space, taken away on exit by whatever path (a failure, a skip,
# a signal):
#   make_scratch NAME [DIR]   makes $work, NAME.XXXXXX under DIR (the
#                      system's temporary folder unless given)
#   scratch_mount_point DIR   makes DIR, to be unmounted on exit, however
#                      it gets mounted
#   scratch_mount DIR MOUNT-ARGUMENT...   that, then mount ... DIR, its
#                      standard error in $work/mount.log; mount's status
#   scratch_image SIZE        a sparse $work/image of SIZE (truncate -s);
#                      every loop device on it is detached on exit
#   on_exit COMMAND    runs COMMAND on exit, before the mounts go (the
#                      last one given first)
# Running:
#   capture [-i INPUT] COMMAND...   runs it in a subshell, standard input
#                      from INPUT (/dev/null unless given); leaves standard
#                      output in $work/out and in $out (without its last
#                      newlines, as $(...) gives it), standard error in
#                      $work/err and the exit status in $status
# The free space of a mounted image, for the checks of the space rule (each
# sets $mnt, the mount point, and $filler, a file on it that the check may
# grow and cut):
#   free_bytes         what $mnt has free for an ordinary user, once synced
#   leave_free BYTES   grows or cuts $filler until exactly BYTES are free,
#                      and sets $free; fails when it cannot
#   margin SIZE        the room rewrite_space.h adds for the metadata of a
#                      rewrite of SIZE bytes in new blocks
# The XOR reference that the tool's output is compared with:
#   xor_file IN OUT KEY   writes IN, each byte XORed with KEY (0x3C, 198),
#                      to OUT
# And the first line the tool prints on every run: $banner.

banner='Dorv decode tool (Aug 16 2011) by the dorv_dec project'

skip() {
  printf 'SKIP: %s\n' "$*"
  exit 77
}

fail() {
  printf 'FAIL: %s\n' "$*"
  exit 1
}

need_root() {
  [ "$(id -u)" = 0 ] || skip "$@"
}

# missing_programs PROGRAM... [-- WHERE]: prints "missing: P... (WHERE)"
# for those not found, nothing when every one is there.
missing_programs() {
  missing_list=
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    command -v "$1" >/dev/null 2>&1 || missing_list="$missing_list $1"
    shift
  done
  [ $# = 0 ] || shift
  if [ -z "$missing_list" ]; then
    return 0
  elif [ $# = 0 ]; then
    printf 'missing:%s\n' "$missing_list"
  else
    printf 'missing:%s (%s)\n' "$missing_list" "$*"
  fi
}

need_programs() {
  missing_line=$(missing_programs "$@")
  [ -z "$missing_line" ] || skip "$missing_line"
}

require_programs() {
  missing_line=$(missing_programs "$@")
  [ -z "$missing_line" ] || fail "$missing_line"
}

work=
scratch_mounts=
scratch_exit_hooks=

# A second signal must not cut the cleanup short; where something is
# mounted, runs still going on in the background must be done before the
# file system can go, and what may still be mounted is never removed.
scratch_cleanup() {
  trap '' HUP INT TERM
  eval "$scratch_exit_hooks"
  if [ -n "$scratch_mounts" ]; then
    wait
    printf '%s' "$scratch_mounts" | while IFS= read -r point; do
      attempt=1
      while mountpoint -q "$point" 2>/dev/null && [ "$attempt" -le 5 ]; do
        umount "$point" 2>/dev/null || sleep 1
        attempt=$((attempt + 1))
      done
      if mountpoint -q "$point" 2>/dev/null; then umount -l "$point" || :; fi
    done
  fi
  if [ -n "$work" ] && [ -e "$work/image" ]; then
    # Every loop device on the image, whether or not its name was taken yet.
    for device in $(losetup -n -O NAME -j "$work/image" 2>/dev/null); do
      losetup -d "$device" || :
    done
  fi
  still_mounted=$(printf '%s' "$scratch_mounts" | while IFS= read -r point; do
    if mountpoint -q "$point" 2>/dev/null; then printf ' %s' "$point"; fi
  done)
  if [ -n "$still_mounted" ]; then
    echo "left mounted:$still_mounted"
  elif [ -n "$work" ]; then
    rm -rf "$work"
  fi
}

make_scratch() {
  work=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/$1.XXXXXX")
  trap scratch_cleanup EXIT
  trap 'exit 1' HUP INT TERM
}

# The last one made is the first one unmounted: a mount inside another
# goes first.
scratch_mount_point() {
  mkdir -p "$1"
  scratch_mounts="$1
$scratch_mounts"
}

scratch_mount() {
  scratch_mount_point "$1"
  mount_point=$1
  shift
  mount "$@" "$mount_point" 2>"$work/mount.log"
}

scratch_image() {
  truncate -s "$1" "$work/image"
}

on_exit() {
  scratch_exit_hooks="{ $1
} || :
$scratch_exit_hooks"
}

capture() {
  capture_input=/dev/null
  if [ "$1" = -i ]; then
    capture_input=$2
    shift 2
  fi
  status=0
  ("$@") <"$capture_input" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
}

# shellcheck disable=SC2154  # $mnt and $filler: the check sets them
free_bytes() {
  sync -f "$mnt"
  stat -f -c '%a %S' "$mnt" | { read -r blocks unit && echo $((blocks * unit)); }
}

margin() {
  echo $((256 * 1024 + $1 / 128))
}

# Grown or cut until it does: btrfs frees no part of a preallocated extent
# that is cut off, so there the file starts anew.
# shellcheck disable=SC2154  # $filler: the check sets it
leave_free() {
  attempt=1
  free=$(free_bytes)
  while [ "$free" != "$1" ] && [ "$attempt" -le 8 ]; do
    taken=$(stat -c %s "$filler" 2>/dev/null || echo 0)
    before=$free
    if [ "$free" -gt "$1" ]; then
      fallocate -o "$taken" -l $((free - $1)) "$filler" ||
        fail "fallocate of $((free - $1)) bytes"
    elif [ "$taken" -gt $(($1 - free)) ]; then
      truncate -s $((taken - ($1 - free))) "$filler"
    fi
    free=$(free_bytes)
    if [ "$free" -lt "$1" ] && [ "$free" = "$before" ]; then
      rm -f "$filler"
      free=$(free_bytes)
    fi
    attempt=$((attempt + 1))
  done
  [ "$free" = "$1" ] || fail "cannot leave $1 bytes free: $free are"
}

# tr maps each byte to its XOR with the key: the sets name all 256 bytes
# by octal escapes, so that none reads as a range or a class, and the C
# locale keeps tr to bytes.
xor_file() {
  if [ "$(($3))" -lt 0 ] || [ "$(($3))" -gt 255 ]; then
    fail "xor_file: no key byte: $3"
  fi
  xor_plain=
  xor_keyed=
  xor_byte=0
  while [ $xor_byte -lt 256 ]; do
    xor_plain="$xor_plain $xor_byte"
    xor_keyed="$xor_keyed $((xor_byte ^ ($3)))"
    xor_byte=$((xor_byte + 1))
  done
  # shellcheck disable=SC2086  # one number a byte, each given to the format
  LC_ALL=C tr "$(printf '\\%03o' $xor_plain)" "$(printf '\\%03o' $xor_keyed)" \
    <"$1" >"$2"
}
