#!/bin/sh
# Runs of the tool that overlap on one file on the file systems of USB
# sticks and SD cards, through FUSE drivers that never move a file's
# modification time on a write:
#   removable_media_check.sh fat TOOL...     FAT32 through fusefat
#   removable_media_check.sh exfat TOOL...   exFAT through exfat-fuse
# TOOL is the command that runs the tool: the binary, or the emulator and a
# Windows .exe, which is then given the file as Wine's drive Z: names it.
# In each round several runs start at once on one file of random bytes,
# some with mode 1 and the others with mode 2, an odd number of each, so
# that when all of them exit 0 neither the file as it was nor the rewrite
# of one run alone is right. Afterwards the file must be XORed with each
# mode's key once for each run of that mode that exited 0, and every other
# run must have ended with a failure that leaves the file as it was and
# printed exactly that failure's line. Exits 77, saying why, where the file
# system cannot be mounted here (no root, no /dev/fuse, no loop device, a
# driver missing, or a mount the system refuses, as in a user namespace).
# CI has all of these, and scripts/check fails on a skip it does not list.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
kind=$1
shift
# The command's last word: the program itself.
for exe; do :; done
rounds=6
modes="1 2 1 2 1 2 2 2"
eol=
case $exe in
*.exe)
  # Each Windows program under Wine starts slowly, which spreads the runs
  # of a round apart; six still overlap.
  modes="1 2 1 2 1 2"
  eol=$(printf '\r')
  ;;
esac
runs=$(echo $modes | wc -w)

case $kind in
fat) programs="mkfs.vfat fusefat" ;;
exfat) programs="mkfs.exfat mount.exfat-fuse losetup" ;;
*) fail "no such file system: $kind" ;;
esac
need_root "mounting an image needs root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
# shellcheck disable=SC2086  # one word a program
need_programs $programs umount mountpoint \
  -- "Debian: fusefat dosfstools exfat-fuse exfatprogs"

# The image is made under the build tree, on a disk rather than in memory.
make_scratch removable_media "$PWD"
mnt=$work/mnt
scratch_mount_point "$mnt"
scratch_image 64M
if [ "$kind" = fat ]; then
  mkfs.vfat -F 32 "$work/image" >"$work/mkfs.log" 2>&1 ||
    fail "mkfs.vfat: $(cat "$work/mkfs.log")"
  fusefat -o rw+ "$work/image" "$mnt" >"$work/mount.log" 2>&1 ||
    skip "the system refused the mount: fusefat: $(tail -n 1 "$work/mount.log")"
else
  mkfs.exfat "$work/image" >"$work/mkfs.log" 2>&1 ||
    fail "mkfs.exfat: $(cat "$work/mkfs.log")"
  loop=$(losetup -f --show "$work/image" 2>"$work/losetup.log") ||
    skip "no loop device: $(cat "$work/losetup.log")"
  mount.exfat-fuse "$loop" "$mnt" >"$work/mount.log" 2>&1 ||
    skip "the system refused the mount: mount.exfat-fuse: $(tr "\n" " " <"$work/mount.log")"
fi
mountpoint -q "$mnt" ||
  skip "the system refused the mount: nothing is mounted on $mnt ($(tail -n 1 "$work/mount.log"))"

file=$mnt/card.bin
name=$file
case $exe in
*.exe) name=$(printf 'Z:%s' "$file" | tr / '\\') ;;
esac
head -c 1048576 /dev/urandom >"$work/original"
# The four results: the original XORed with mode 1's key (0x3C) or not, and
# with mode 2's (0xC6) or not.
xor_file "$work/original" "$work/original.1" 0x3C
xor_file "$work/original" "$work/original.2" 0xC6
xor_file "$work/original" "$work/original.1+2" $((0x3C ^ 0xC6))
# What file $1 is, as a name for one of the four.
result_of() {
  for xor in 1 2 1+2; do
    if cmp -s "$1" "$work/original.$xor"; then
      case $xor in
      1+2) echo "XORed with both keys" ;;
      *) echo "XORed with mode $xor's key" ;;
      esac
      return
    fi
  done
  if cmp -s "$1" "$work/original"; then echo "as it was"; else echo "a mix"; fi
}

# The tool must start at all. Under Wine this also brings its server up and
# makes its prefix, whose notes on standard error are Wine's, before the
# runs that count.
capture "$@"
[ "$status" = 255 ] && [ "$out" = "$banner$eol
usage: dorv_dec <filename> <num>$eol" ] ||
  fail "the tool does not start: status $status, $out $(cat "$work/err")"

# The exact output of a run: the banner and then line $1, if any.
expected_output() {
  printf '%s%s\n' "$banner" "$eol"
  if [ -n "$1" ]; then printf '%s%s\n' "$1" "$eol"; fi
}

# Whether a run may end with status $1 and message $2 while others overlap:
# each of these leaves the file exactly as that run found it.
leaves_file_as_found() {
  case "$1:$2" in
  "255:File open error." | "255:File read error." | "254:File open error. (write)" | \
    "254:File changed during decode." | "254:File write error.") return 0 ;;
  esac
  return 1
}

wrong_rounds=0
all_decoded=0
round=1
while [ "$round" -le "$rounds" ]; do
  # A new file each round: fusefat cannot truncate one.
  rm -f "$file"
  cp "$work/original" "$file" && sync "$file" ||
    fail "round $round: cannot write $file"
  i=1
  for mode in $modes; do
    (
      "$@" "$name" "$mode" >"$work/out.$i" 2>"$work/err.$i" </dev/null &&
        status=0 || status=$?
      echo "$status" >"$work/status.$i"
    ) &
    i=$((i + 1))
  done
  wait
  decoded_1=0
  decoded_2=0
  : >"$work/failures"
  wrong=
  i=1
  for mode in $modes; do
    status=$(cat "$work/status.$i")
    message=$(sed -n 2p "$work/out.$i" | tr -d '\r')
    if [ "$status" = 0 ]; then
      eval "decoded_$mode=\$((decoded_$mode + 1))"
      [ -z "$message" ] || wrong="$wrong; run $i exited 0 with: $message"
    else
      echo "$status \"$message\"" >>"$work/failures"
      leaves_file_as_found "$status" "$message" ||
        wrong="$wrong; run $i: status $status, \"$message\""
    fi
    expected_output "$message" | cmp -s - "$work/out.$i" ||
      wrong="$wrong; run $i printed: $(od -c "$work/out.$i" | head -n 8)"
    [ ! -s "$work/err.$i" ] ||
      wrong="$wrong; run $i wrote to standard error: $(cat "$work/err.$i")"
    i=$((i + 1))
  done
  want=$work/original
  case $((decoded_1 % 2))$((decoded_2 % 2)) in
  10) want=$want.1 ;;
  01) want=$want.2 ;;
  11) want=$want.1+2 ;;
  esac
  if cmp -s "$file" "$want"; then
    state="the file is $(result_of "$file"), as it must be"
  else
    state="the file is $(result_of "$file"), but must be $(result_of "$want")"
    wrong="$wrong; wrong file"
  fi
  failures=$(sort "$work/failures" | uniq -c |
    sed 's/^ *\([0-9]*\) /\1 with /' | paste -s -d ';' | sed 's/;/, /g')
  echo "$kind round $round: $runs runs at once, $((decoded_1 + decoded_2)) exited 0 ($decoded_1 of mode 1, $decoded_2 of mode 2)${failures:+, $failures}; $state"
  if [ -n "$wrong" ]; then
    echo "  wrong:${wrong#;}"
    wrong_rounds=$((wrong_rounds + 1))
  fi
  all_decoded=$((all_decoded + decoded_1 + decoded_2))
  round=$((round + 1))
done
[ "$wrong_rounds" = 0 ] || fail "$wrong_rounds of $rounds rounds wrong on $kind"
# Refusing every run would leave every file as it was, which each round
# allows; but the runs take turns here, so they are decoded.
[ "$all_decoded" -gt 0 ] || fail "no run decoded the file on $kind"
echo "removable_media_check.sh $kind: passed, $rounds rounds of $runs runs"
