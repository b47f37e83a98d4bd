#!/bin/sh
# Runs the guide's batch recipes exactly as it prints them, so that the two
# cannot drift apart: every indented block of doc/guide.md whose first line
# starts with "find -H data " is one recipe (find choosing the files, and
# dorv_dec_batch --files0-from=- decoding them), run as typed by sh, and by
# bash where there is one, with dorv_dec_batch first on PATH.
#   shell_recipes_check.sh doc/guide.md DORV_DEC_BATCH
# Each recipe gets a fresh tree under data/: names with spaces, a tab, a
# newline, "%" and "\", a file with two hard links and one with three (as
# in backup trees made with hard links; reached once per name, a file with
# two would be decoded twice and left as it was), a name the recipe must
# not match, a file changed 30 days ago, which it must not choose either,
# and a file its user cannot write. The first run must exit 1, print
# exactly "NAME: File open error. (write)" and the count, "6 decoded, 1 not
# decoded.", and nothing on standard error, and leave every other file
# decoded exactly once; with the file made writable, a second run must exit
# 0, print only "7 decoded, 0 not decoded.", and leave every file decoded
# once in all (the others back as they were). The same holds with data a
# symbolic link to the tree.
# Two files with one inode number on two file systems are two files: with
# two fresh tmpfs mounted under data/, whose first files get the same
# number, both must be decoded. That needs root to mount; elsewhere every
# other check runs and the script then exits 77, saying why.
# Root writes a file of mode 0444, so as root the recipes run as uid 65534
# through setpriv, or, where a user namespace maps only one user and
# setpriv cannot switch (unshare -r), in a user namespace of their own with
# no user mapped, where root's privileges do not reach the files. Exits 77,
# saying why, where neither can be had; CI as root has setpriv.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/check_lib.sh"
readme=$1
tool=$2

# Every tmpfs mounted under the trees is unmounted before they are removed.
make_scratch shell_recipes

# Who runs the recipes: a user whose permission bits apply.
if [ "$(id -u)" != 0 ]; then
  as_user=
elif setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
elif unshare -U true 2>/dev/null; then
  as_user="unshare -U"
else
  skip "running as root, but neither setpriv (to uid 65534) nor unshare -U" \
    "(a user namespace) can give a user whose permission bits apply"
fi

# The recipes, one file each.
awk -v dir="$work" '
  function flush() {
    if (block != "" && first ~ /^find -H data /) {
      n++
      printf "%s", block > (dir "/recipe" n)
      close(dir "/recipe" n)
    }
    block = ""
  }
  /^    / {
    if (block == "") first = substr($0, 5)
    block = block substr($0, 5) "\n"
    next
  }
  { flush() }
  END { flush() }
' "$readme"
count=0
while [ -f "$work/recipe$((count + 1))" ]; do count=$((count + 1)); done
# The guide gives one. None means the blocks are no longer found, and then
# nothing would be tested.
[ "$count" -ge 1 ] ||
  fail "no recipes (indented blocks starting \"find -H data \") in $readme"

mkdir "$work/bin"
cp "$tool" "$work/bin/dorv_dec_batch"
chmod 755 "$work" "$work/bin" "$work/bin/dorv_dec_batch"

# Every byte value once.
# shellcheck disable=SC2046,SC2059  # the format is the octal escapes themselves
printf "$(printf '\\%03o' $(seq 0 255))" >"$work/bytes"

# The bytes of the file labelled $1, as made and as decoded once, with mode
# 3's key.
original() {
  printf '%s\n' "$1"
  cat "$work/bytes"
}
decoded() { original "$1" | xor_file /dev/stdin /dev/stdout 0x71; }

newline='
'
tab=$(printf '\t')
readonly_name='data/read only, 100% \.dat'

make_tree() {
  mkdir -p "$1/data/sub dir/deeper"
  (
    cd "$1"
    for name in data/plain.dat 'data/with space.dat' "data/new${newline}line.dat" \
      "data/tab${tab}here.dat" data/two.dat data/three.dat data/notes.txt \
      data/old.dat "$readonly_name"; do
      # shellcheck disable=SC2094  # the name is only written into the file
      original "$name" >"$name"
    done
    touch -d '30 days ago' data/old.dat
    ln data/two.dat 'data/sub dir/two, second name.dat'
    ln data/three.dat 'data/sub dir/three.dat'
    ln data/three.dat 'data/sub dir/deeper/three.dat'
    chmod 444 "$readonly_name"
  )
  [ "$as_user" != "setpriv --reuid=65534 --regid=65534 --clear-groups" ] ||
    chown -R 65534:65534 "$1"
}

# check TREE WHAT NAME LABEL STATE: the file NAME holds the file labelled
# LABEL as STATE (original or decoded) leaves it.
check() {
  if ! "$5" "$4" | cmp -s - "$1/$3"; then
    fail "$2: $3 is not $5"
  fi
}

# check_tree TREE WHAT STATE-OF-THE-OTHERS STATE-OF-THE-READ-ONLY-FILE
check_tree() {
  check "$1" "$2" data/plain.dat data/plain.dat "$3"
  check "$1" "$2" 'data/with space.dat' 'data/with space.dat' "$3"
  check "$1" "$2" "data/new${newline}line.dat" "data/new${newline}line.dat" "$3"
  check "$1" "$2" "data/tab${tab}here.dat" "data/tab${tab}here.dat" "$3"
  for name in data/two.dat 'data/sub dir/two, second name.dat'; do
    check "$1" "$2" "$name" data/two.dat "$3"
  done
  for name in data/three.dat 'data/sub dir/three.dat' \
    'data/sub dir/deeper/three.dat'; do
    check "$1" "$2" "$name" data/three.dat "$3"
  done
  check "$1" "$2" data/notes.txt data/notes.txt original
  check "$1" "$2" data/old.dat data/old.dat original
  check "$1" "$2" "$readonly_name" "$readonly_name" "$4"
}

# run TREE SHELL RECIPE: runs it in TREE, leaving the exit status in
# $status and what it printed in $work/out and $work/err. In the C locale,
# so that what find writes to standard error reads the same everywhere.
recipe_in() {
  # shellcheck disable=SC2086  # $as_user is a command of several words
  cd "$1" && PATH=$work/bin:$PATH LC_ALL=C exec $as_user "$2" -c "$(cat "$3")"
}
run() { capture recipe_in "$@"; }

# expect_output WHAT EXPECTED-STDOUT EXPECTED-STDERR (files)
expect_output() {
  cmp -s "$2" "$work/out" ||
    fail "$1: printed this, not what it must:
$(cat "$work/out")"
  cmp -s "$3" "$work/err" ||
    fail "$1: wrote this to standard error, not what it must:
$(cat "$work/err")"
}

# The two runs, on a tree whose data is a directory or a symbolic link to
# one, which find must follow since it is the starting point.
# two_runs TREE SHELL RECIPE WHAT directory|link
two_runs() {
  if [ "$5" = link ]; then
    make_tree "$1.target"
    mkdir "$1"
    ln -s "$1.target/data" "$1/data"
  else
    make_tree "$1"
  fi
  run "$1" "$2" "$3"
  [ "$status" = 1 ] || fail "$4: exit status $status, not 1"
  expect_output "$4" "$work/expected" "$work/empty"
  check_tree "$1" "$4, first run" decoded original

  chmod 644 "$1/$readonly_name"
  run "$1" "$2" "$3"
  [ "$status" = 0 ] || fail "$4, second run: exit status $status, not 0"
  expect_output "$4, second run" "$work/expected.all" "$work/empty"
  check_tree "$1" "$4, second run" original decoded
}

# Two fresh tmpfs under data/, a file made first in each: one inode number
# on two devices, so two files, and both are decoded. Where that cannot be
# had, says why in $no_mounts.
# two_mounts TREE SHELL RECIPE WHAT
two_mounts() {
  for part in one two; do
    if ! scratch_mount "$1/data/$part" -t tmpfs -o size=256k,mode=755 \
      dorv_dec-recipes; then
      no_mounts="cannot mount a tmpfs: $(cat "$work/mount.log")"
      return
    fi
    # shellcheck disable=SC2094  # the name is only written into the file
    (cd "$1" && original "data/$part/same.dat" >"data/$part/same.dat")
  done
  [ "$as_user" != "setpriv --reuid=65534 --regid=65534 --clear-groups" ] ||
    chown -R 65534:65534 "$1"
  set -- "$@" "$(stat -c '%d %i' "$1/data/one/same.dat")" \
    "$(stat -c '%d %i' "$1/data/two/same.dat")"
  if [ "${5#* }" != "${6#* }" ] || [ "${5% *}" = "${6% *}" ]; then
    no_mounts="two fresh tmpfs gave their first files the device and inode numbers $5 and $6, not two devices and one inode"
    return
  fi
  run "$1" "$2" "$3"
  [ "$status" = 0 ] || fail "$4: exit status $status, not 0"
  echo '2 decoded, 0 not decoded.' >"$work/expected.mounts"
  expect_output "$4" "$work/expected.mounts" "$work/empty"
  for part in one two; do
    check "$1" "$4" "data/$part/same.dat" "data/$part/same.dat" decoded
  done
}

no_mounts=
[ "$(id -u)" = 0 ] || no_mounts="mounting a tmpfs needs root"
{
  printf '%s: %s\n' "$readonly_name" 'File open error. (write)'
  echo '6 decoded, 1 not decoded.'
} >"$work/expected"
echo '7 decoded, 0 not decoded.' >"$work/expected.all"
: >"$work/empty"
shells="sh"
! command -v bash >/dev/null 2>&1 || shells="sh bash"
n=0
while [ $n -lt "$count" ]; do
  n=$((n + 1))
  recipe=$work/recipe$n
  for shell in $shells; do
    what="recipe $n ($(head -n 1 "$recipe")...) in $shell"
    tree=$work/tree.$n.$shell
    two_runs "$tree" "$shell" "$recipe" "$what" directory
    two_runs "$tree.link" "$shell" "$recipe" "$what, data a link" link
    [ -n "$no_mounts" ] ||
      two_mounts "$tree.mounts" "$shell" "$recipe" "$what, two tmpfs"
  done
done
summary="$n recipes from $(basename "$readme"), in $shells, as ${as_user:-$(id -un)}: every file decoded once"
[ -z "$no_mounts" ] || skip "$summary; not run on two file systems: $no_mounts"
echo "$summary, on two file systems with one inode number too"
