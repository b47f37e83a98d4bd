#!/bin/sh
# Runs the README's batch recipes exactly as it prints them, so that the two
# cannot drift apart: every indented block of README.md whose first line
# starts with "find -H data " is one recipe, run as typed by sh, and by bash
# where there is one (then with bash as the recipe's own sh too, as on
# systems whose sh is bash), with the tool first on PATH.
#   shell_recipes_check.sh README.md TOOL
# Each recipe gets a fresh tree under data/: names with spaces, a tab, a
# newline, "%" and "\", a file with two hard links and one with three (as
# in backup trees made with hard links; reached once per name, a file with
# two would be decoded twice and left as it was), a name the recipe must
# not match, and a file its user cannot write. The first run must exit 123,
# print exactly one line, "NAME: File open error. (write)", and nothing on
# standard error, and leave every other file decoded exactly once; with the
# file made writable, a second run must exit 0, print nothing, and leave
# every file decoded once in all (the others back as they were). The same
# holds with data a symbolic link to the tree.
# A run ended by a signal must end the batch: with a stand-in for the tool
# whose first run prints the banner and is ended by SIGTERM, as the tool is
# when the signal comes before it has begun, the recipe must print that
# file's name with no message, start no other run, and exit 125, xargs's
# status for a command that a signal ended.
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
# Every tmpfs mounted under the trees, one a line, unmounted before the
# trees are removed.
: >"$work/mounts"
cleanup() {
  while IFS= read -r point; do umount "$point" || :; done <"$work/mounts"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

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
# The README gives two: one run after another, and runs side by side. Fewer
# means the blocks are no longer found, and then nothing would be tested.
[ "$count" -ge 2 ] ||
  { echo "FAIL: $count recipes (indented blocks starting \"find data \") in $readme"; exit 1; }

mkdir "$work/bin" "$work/bash" "$work/fake"
cp "$tool" "$work/bin/dorv_dec"
# For the bash round, bash is the recipes' own sh as well.
! command -v bash >/dev/null 2>&1 || ln -s "$(command -v bash)" "$work/bash/sh"
# The stand-in for the tool: its first run in a tree prints the banner and
# is ended by SIGTERM; every run leaves a line in runs, and later runs are
# the tool's own. Its state is in the directory $DORV_DEC_FAKE_STATE names.
cat >"$work/fake/dorv_dec" <<EOF
#!/bin/sh
echo >>"\$DORV_DEC_FAKE_STATE/runs"
if mkdir "\$DORV_DEC_FAKE_STATE/killed" 2>/dev/null; then
  printf '%s' "\$1" >"\$DORV_DEC_FAKE_STATE/killed/name"
  echo 'Dorv decode tool (Aug 16 2011) by the dorv_dec project'
  kill -s TERM \$\$
fi
exec "$work/bin/dorv_dec" "\$@"
EOF
chmod 755 "$work" "$work/bin" "$work/bash" "$work/fake" "$work/bin/dorv_dec" \
  "$work/fake/dorv_dec"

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

# run TREE SHELL RECIPE [DIRECTORY]: runs it in TREE, with DIRECTORY before
# the tool on PATH if given, leaving the exit status in $status. In the C
# locale, so that what xargs writes to standard error reads the same
# everywhere.
run() {
  status=0
  path=$work/bin:$PATH
  [ "$2" != bash ] || path=$work/bash:$path
  [ -z "${4-}" ] || path=$4:$path
  # shellcheck disable=SC2086  # $as_user is a command of several words
  (cd "$1" && PATH=$path LC_ALL=C exec $as_user "$2" -c "$(cat "$3")") \
    >"$work/out" 2>"$work/err" || status=$?
}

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
  [ "$status" = 123 ] || fail "$4: exit status $status, not 123"
  expect_output "$4" "$work/expected" "$work/empty"
  check_tree "$1" "$4, first run" decoded original

  chmod 644 "$1/$readonly_name"
  run "$1" "$2" "$3"
  [ "$status" = 0 ] || fail "$4, second run: exit status $status, not 0"
  expect_output "$4, second run" "$work/empty" "$work/empty"
  check_tree "$1" "$4, second run" original decoded
}

# A run ended by a signal ends the batch, and the status says so.
# signal_run TREE SHELL RECIPE WHAT
signal_run() {
  make_tree "$1"
  DORV_DEC_FAKE_STATE=$1.state
  export DORV_DEC_FAKE_STATE
  mkdir "$DORV_DEC_FAKE_STATE"
  chmod 777 "$DORV_DEC_FAKE_STATE"
  run "$1" "$2" "$3" "$work/fake"
  [ "$status" = 125 ] || fail "$4: exit status $status, not 125"
  if [ -f "$DORV_DEC_FAKE_STATE/killed/name" ]; then
    { cat "$DORV_DEC_FAKE_STATE/killed/name" && printf ': \n'; } \
      >"$work/expected.signal"
  else
    fail "$4: the tool was never run"
    : >"$work/expected.signal"
  fi
  # The recipe's shell may say so first (dash: "Terminated"); xargs's word
  # on it is what counts.
  grep -vx Terminated "$work/err" >"$work/err.signal" || :
  cp "$work/err.signal" "$work/err"
  echo 'xargs: sh: terminated by signal 15' >"$work/err.signal"
  expect_output "$4" "$work/expected.signal" "$work/err.signal"
  runs=0
  [ ! -f "$DORV_DEC_FAKE_STATE/runs" ] ||
    runs=$(wc -l <"$DORV_DEC_FAKE_STATE/runs")
  [ "$runs" = 1 ] || fail "$4: $runs runs, not 1"
  check_tree "$1" "$4" original original
}

# Two fresh tmpfs under data/, a file made first in each: one inode number
# on two devices, so two files, and both are decoded. Where that cannot be
# had, says why in $no_mounts.
# two_mounts TREE SHELL RECIPE WHAT
two_mounts() {
  for part in one two; do
    mkdir -p "$1/data/$part"
    if ! error=$(mount -t tmpfs -o size=256k,mode=755 dorv_dec-recipes \
      "$1/data/$part" 2>&1); then
      no_mounts="cannot mount a tmpfs: $error"
      return
    fi
    printf '%s\n' "$1/data/$part" >>"$work/mounts"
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
  expect_output "$4" "$work/empty" "$work/empty"
  for part in one two; do
    check "$1" "$4" "data/$part/same.dat" "data/$part/same.dat" decoded
  done
}

no_mounts=
[ "$(id -u)" = 0 ] || no_mounts="mounting a tmpfs needs root"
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
    two_runs "$tree" "$shell" "$recipe" "$what" directory
    two_runs "$tree.link" "$shell" "$recipe" "$what, data a link" link
    signal_run "$tree.signal" "$shell" "$recipe" "$what, a run ended by SIGTERM"
    [ -n "$no_mounts" ] ||
      two_mounts "$tree.mounts" "$shell" "$recipe" "$what, two tmpfs"
  done
done
if [ "$failures" != 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
summary="$n recipes from $(basename "$readme"), in $shells, as ${as_user:-$(id -un)}: every file decoded once"
[ -z "$no_mounts" ] || skip "$summary; not run on two file systems: $no_mounts"
echo "$summary, on two file systems with one inode number too"
