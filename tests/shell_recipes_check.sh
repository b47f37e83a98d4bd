#!/bin/sh
# Runs the README's batch recipes exactly as it prints them, so that the two
# cannot drift apart: every indented block of README.md whose first line
# starts with "find data " is one recipe, run as typed by sh, and by bash
# where there is one, with the tool first on PATH.
#   shell_recipes_check.sh README.md TOOL
# Each recipe gets a fresh tree under data/: names with spaces, a tab, a
# newline, "%" and "\", a file with two hard links and one with three (as
# in backup trees made with hard links; reached once per name, a file with
# two would be decoded twice and left as it was), a name the recipe must
# not match, and a file its user cannot write. The first run must exit 123,
# print exactly one line, "NAME: File open error. (write)", and nothing on
# standard error, and leave every other file decoded exactly once; with the
# file made writable, a second run must exit 0, print nothing, and leave
# every file decoded once in all (the others back as they were).
# Root writes a file of mode 0444, so as root the recipes run as uid 65534
# through setpriv, or, where a user namespace maps only one user and
# setpriv cannot switch (unshare -r), in a user namespace of their own with
# no user mapped, where root's privileges do not reach the files. Exits 77,
# saying why, where neither can be had; CI as root has setpriv.
set -eu
readme=$1
tool=$2

skip() {
  printf 'SKIP: %s\n' "$*"
  exit 77
}

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
    if (block != "" && first ~ /^find data /) {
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
# The README gives two: one run after another, and runs side by side. Fewer
# means the blocks are no longer found, and then nothing would be tested.
[ "$count" -ge 2 ] ||
  { echo "FAIL: $count recipes (indented blocks starting \"find data \") in $readme"; exit 1; }

mkdir "$work/bin"
cp "$tool" "$work/bin/dorv_dec"
chmod 755 "$work" "$work/bin" "$work/bin/dorv_dec"

# Every byte value, and the same bytes XORed with mode 3's key, 0x71, as
# sets for tr.
all=
keyed=
i=0
while [ $i -lt 256 ]; do
  all=$all$(printf '\\%03o' $i)
  keyed=$keyed$(printf '\\%03o' $((i ^ 113)))
  i=$((i + 1))
done
# shellcheck disable=SC2059  # the format is the octal escapes themselves
printf "$all" >"$work/bytes"

# The bytes of the file labelled $1, as made and as decoded once.
original() {
  printf '%s\n' "$1"
  cat "$work/bytes"
}
decoded() { original "$1" | tr "$all" "$keyed"; }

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
      "$readonly_name"; do
      # shellcheck disable=SC2094  # the name is only written into the file
      original "$name" >"$name"
    done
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
  check "$1" "$2" "$readonly_name" "$readonly_name" "$4"
}

# run TREE SHELL RECIPE: runs it in TREE, leaving the exit status in $status.
run() {
  status=0
  # shellcheck disable=SC2086  # $as_user is a command of several words
  (cd "$1" && PATH="$work/bin:$PATH" exec $as_user "$2" -c "$(cat "$3")") \
    >"$work/out" 2>"$work/err" || status=$?
}

printf '%s: %s\n' "$readonly_name" 'File open error. (write)' >"$work/expected"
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
    make_tree "$tree"

    run "$tree" "$shell" "$recipe"
    [ "$status" = 123 ] || fail "$what: exit status $status, not 123"
    cmp -s "$work/expected" "$work/out" ||
      fail "$what: printed this, not the one line for the read-only file:
$(cat "$work/out")"
    cmp -s "$work/empty" "$work/err" ||
      fail "$what: wrote to standard error: $(cat "$work/err")"
    check_tree "$tree" "$what, first run" decoded original

    chmod 644 "$tree/$readonly_name"
    run "$tree" "$shell" "$recipe"
    [ "$status" = 0 ] || fail "$what, second run: exit status $status, not 0"
    cmp -s "$work/empty" "$work/out" ||
      fail "$what, second run: printed $(cat "$work/out")"
    cmp -s "$work/empty" "$work/err" ||
      fail "$what, second run: wrote to standard error: $(cat "$work/err")"
    check_tree "$tree" "$what, second run" original decoded
  done
done
if [ "$failures" != 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "$n recipes from $(basename "$readme"), in $shells, as ${as_user:-$(id -un)}: every file decoded once"
