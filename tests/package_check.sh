#!/bin/sh
# Checks what users install: `cmake --install --strip` into a scratch prefix
# (the tools, the man pages as written, the desktop entries and their script
# and, where built, the page) and the uninstall target that takes it away
# again, then the same under a DESTDIR,
# as a distribution's build installs, which uninstall must honour and never
# reach past; the .deb installed with dpkg into a scratch root (the
# machine's own package database is never touched) and checked by lintian;
# the .rpm listed, installed with rpm into another scratch root and checked
# by rpmlint; and the .tar.gz. Each package's tree must hold the same files:
# the tools, stripped and without a .comment section, each run on a file;
# the man pages, compressed with gzip -n, which must render; the desktop
# entries "Decode with mode 1" to 3, which desktop-file-validate must pass,
# and the script they run, naming the paths under /usr; the copyright file
# and the changelog; and, where the build made it, the browser page, as
# built. The plain install's entry for mode 1 is launched as a desktop
# launches it (see launch_entry). A cross build names the Debian
# architecture it packaged for and the emulator that runs its tools; it
# makes no .rpm.
#   tests/package_check.sh BUILD_DIR [ARCHITECTURE [EMULATOR...]]
set -eu
build=$1
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/check_lib.sh
. "$here/check_lib.sh"
packaging=$here/../packaging

# The package preset has them all: a missing one is a failure, not a skip.
require_programs dpkg dpkg-deb lintian rpm rpmlint readelf gzip man groff cmp \
  desktop-file-validate gio script flock -- "Debian: dpkg lintian rpm rpmlint" \
  "binutils gzip man-db groff diffutils desktop-file-utils libglib2.0-bin" \
  "bsdutils util-linux"

make_scratch package_check

check_binary() {  # $1: an installed program
  sections=$(readelf -SW "$1")
  case $sections in
    *" .symtab "*) fail "$1 is not stripped" ;;
    *" .comment "*) fail "$1 has a .comment section" ;;
  esac
}

check_tools() {  # $1: the installed bin/; then the emulator, if any
  bin=$1
  shift
  printf 'Hello' >"$work/file"
  out=$("$@" "$bin/dorv_dec" "$work/file" 1)
  test "$out" = "$banner" ||
    fail "$bin/dorv_dec printed: $out"
  test "$(od -An -tx1 "$work/file" | tr -d " \n")" = 7459505053 ||
    fail "$bin/dorv_dec did not decode the file"
  # And back again, with the file in a folder named to dorv_dec_batch.
  rm -rf "$work/folder"
  mkdir "$work/folder"
  mv "$work/file" "$work/folder/"
  out=$("$@" "$bin/dorv_dec_batch" 1 "$work/folder" 2>"$work/err")
  test "$out" = "1 decoded, 0 not decoded." ||
    fail "$bin/dorv_dec_batch printed: $out"
  test ! -s "$work/err" ||
    fail "$bin/dorv_dec_batch wrote to standard error: $(cat "$work/err")"
  test "$(cat "$work/folder/file")" = Hello ||
    fail "$bin/dorv_dec_batch did not decode the file"
  check_binary "$bin/dorv_dec"
  check_binary "$bin/dorv_dec_batch"
}

check_man() {  # $1: the installed, compressed man page; $2: text it shows
  # gzip -n: no name (flags byte 0) and no time (four zero bytes).
  test "$(od -An -tx1 -j3 -N5 "$1" | tr -d " \n")" = 0000000000 ||
    fail "$1 was not compressed with gzip -n"
  gzip -dc "$1" >"$work/page.1"
  sh "$here/man_page_check.sh" "$work/page.1"
  man -l "$1" 2>/dev/null | grep -q "$2" || fail "man cannot show $1"
}

# check_desktop TREE PREFIX: the desktop entries under TREE pass
# desktop-file-validate without a word, each names its mode and runs the
# script under PREFIX with it, and the script runs PREFIX's dorv_dec_batch.
check_desktop() {
  for mode in 1 2 3; do
    entry=$1/share/applications/dorv-dec-decode-mode-$mode.desktop
    desktop-file-validate "$entry" >"$work/validate" 2>&1 ||
      fail "desktop-file-validate failed on $entry: $(cat "$work/validate")"
    test ! -s "$work/validate" ||
      fail "desktop-file-validate on $entry: $(cat "$work/validate")"
    grep -qx "Name=Decode with mode $mode" "$entry" || fail "$entry: Name"
    grep -qxF "Exec=$2/libexec/dorv-dec/decode-in-terminal $mode %F" \
      "$entry" || fail "$entry: Exec is $(grep ^Exec= "$entry")"
  done
  grep -qF "'$2/bin/dorv_dec_batch' -- \"\$mode\" \"\$@\"" \
    "$1/libexec/dorv-dec/decode-in-terminal" ||
    fail "$1/libexec/dorv-dec/decode-in-terminal does not run $2/bin/dorv_dec_batch"
}

# Launches the entry "Decode with mode 1" installed under $1 as a file
# manager does, on a folder and on a file chosen beside it: gio reads the
# entry, expands its Exec line and, since the entry asks for a terminal,
# runs it in the first terminal emulator it finds on PATH. That is a
# stand-in here, which runs the command in a pseudo-terminal (script) fed
# from a pipe and keeps what it shows. The files must be decoded, the count
# shown, and the window must stay until a key is typed, then close.
launch_entry() {
  launch=$work/launch
  mkdir -p "$launch/terminal" "$launch/home" "$launch/chosen/folder/below"
  # gio tries gnome-terminal first, with the command after "--".
  cat >"$launch/terminal/gnome-terminal" <<'TERMINAL'
#!/bin/sh
case $1 in --|-e|-x) shift ;; esac
command=
for arg; do
  command="$command '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
done
status=0
SHELL=/bin/sh script -qfec "$command" /dev/null <"$LAUNCH_DIR/keys" \
  >"$LAUNCH_DIR/screen" 2>&1 || status=$?
echo "$status" >"$LAUNCH_DIR/closed"
TERMINAL
  chmod 755 "$launch/terminal/gnome-terminal"
  printf 'Hello' >"$launch/chosen/folder/a file"
  printf 'Hello' >"$launch/chosen/folder/below/b"
  printf 'Hello' >"$launch/chosen/c, chosen alone"
  mkfifo "$launch/keys"
  # Held open for writing here, so that the terminal's pipe neither blocks
  # nor ends before the key.
  exec 8<>"$launch/keys"
  env -i PATH="$launch/terminal:/usr/bin:/bin" HOME="$launch/home" \
    SHELL=/bin/sh LAUNCH_DIR="$launch" \
    gio launch "$1/share/applications/dorv-dec-decode-mode-1.desktop" \
    "$launch/chosen/folder" "$launch/chosen/c, chosen alone" ||
    fail "gio launch failed"
  waited=0
  until grep -q 'Press a key to close this window\.' "$launch/screen" \
    2>/dev/null; do
    test ! -e "$launch/closed" ||
      fail "the terminal closed before asking for a key: $(cat "$launch/screen")"
    test $waited -lt 300 ||
      fail "no request for a key in 30 s: $(cat "$launch/screen" 2>/dev/null)"
    sleep 0.1
    waited=$((waited + 1))
  done
  grep -q '3 decoded, 0 not decoded\.' "$launch/screen" ||
    fail "the launched batch showed: $(cat "$launch/screen")"
  sleep 1
  test ! -e "$launch/closed" ||
    fail "the terminal closed without a key: $(cat "$launch/screen")"
  printf 'x' >&8
  waited=0
  until test -e "$launch/closed"; do
    test $waited -lt 100 || fail "the terminal did not close after a key"
    sleep 0.1
    waited=$((waited + 1))
  done
  exec 8>&-
  test "$(cat "$launch/closed")" = 0 ||
    fail "the launched batch ended with status $(cat "$launch/closed")"
  for file in "folder/a file" folder/below/b "c, chosen alone"; do
    test "$(od -An -tx1 "$launch/chosen/$file" | tr -d " \n")" = 7459505053 ||
      fail "launched, the entry for mode 1 did not decode $file"
  done
  echo "launched as a desktop does: 3 files decoded, closed after a key"
}

# The script the entries run, decode-in-terminal under $1, in a terminal
# (script's pseudo-terminal, keys through a pipe) on a file whose lock
# this shell holds (descriptor 6, kept from the terminal), so that the
# batch waits: a key typed during the
# batch must not close the window, which still waits after the batch has
# ended, until the next key; and Ctrl-C typed there (the terminal's SIGINT
# to its process group) stops the batch, whose count shows, and at the wait
# for a key it closes the window.
check_terminal_script() {
  run=$work/terminal
  mkdir -p "$run"
  script_started() {  # the file to decode
    rm -f "$run/keys" "$run/screen" "$run/closed"
    mkfifo "$run/keys"
    # With the default action for Ctrl-C, as a terminal starts its shell: a
    # command put in the background here starts with SIGINT ignored, which
    # no shell below could take back.
    (
      exec 6<&-
      SHELL=/bin/sh env --default-signal=INT,QUIT script -qfec \
        "'$1/libexec/dorv-dec/decode-in-terminal' 1 '$run/held.dat'" \
        /dev/null <"$run/keys" >"$run/screen" 2>&1 && status=0 || status=$?
      echo "$status" >"$run/closed"
    ) &
    # Held open for writing here, so that the terminal's input neither
    # blocks nor ends.
    exec 7<>"$run/keys"
  }
  # Waits until dorv_dec_batch has the held file open, so waits for its lock.
  batch_waiting() {
    waited=0
    while :; do
      for task in /proc/[0-9]*/task/[0-9]*; do
        [ "$(cat "$task/comm" 2>/dev/null)" = dorv_dec_batch ] || continue
        for fd in "$task"/fd/*; do
          [ "$(readlink "$fd" 2>/dev/null)" = "$run/held.dat" ] && return 0
        done
      done
      test $waited -lt 100 || fail "the batch never waited for the lock"
      sleep 0.1
      waited=$((waited + 1))
    done
  }
  # Waits up to 10 s for the screen to show $1 (a grep pattern).
  screen_shows() {
    waited=0
    until grep -q "$1" "$run/screen" 2>/dev/null; do
      test $waited -lt 100 || fail "the screen never showed '$1': $(cat "$run/screen")"
      sleep 0.1
      waited=$((waited + 1))
    done
  }
  window_closed() {  # the status it must close with
    waited=0
    until test -s "$run/closed"; do
      test $waited -lt 100 || fail "the window did not close: $(cat "$run/screen")"
      sleep 0.1
      waited=$((waited + 1))
    done
    exec 7>&-
    test "$(cat "$run/closed")" = "$1" ||
      fail "the window closed with status $(cat "$run/closed"), not $1: $(cat "$run/screen")"
  }

  printf 'Hello' >"$run/held.dat"
  exec 6<"$run/held.dat"
  flock -x 6
  script_started "$1"
  batch_waiting
  printf 'x' >&7
  sleep 0.5
  exec 6<&-
  screen_shows '1 decoded, 0 not decoded\.'
  screen_shows 'Press a key to close this window\.'
  sleep 1
  test ! -e "$run/closed" ||
    fail "a key typed during the batch closed the window: $(cat "$run/screen")"
  printf 'y' >&7
  window_closed 0
  test "$(od -An -tx1 "$run/held.dat" | tr -d " \n")" = 7459505053 ||
    fail "the script did not decode the file once the lock was let go"
  echo "decode-in-terminal: a key typed during the batch left the window open"

  printf 'Hello' >"$run/held.dat"
  exec 6<"$run/held.dat"
  flock -x 6
  script_started "$1"
  batch_waiting
  printf '\003' >&7
  screen_shows 'held\.dat: Not decoded: stopped by a signal\.'
  screen_shows '0 decoded, 1 not decoded\.'
  screen_shows 'Press a key to close this window\.'
  sleep 0.5
  test ! -e "$run/closed" ||
    fail "Ctrl-C during the batch closed the window: $(cat "$run/screen")"
  printf '\003' >&7
  window_closed 130
  exec 6<&-
  test "$(cat "$run/held.dat")" = Hello ||
    fail "the batch stopped by Ctrl-C changed the file"
  echo "decode-in-terminal: Ctrl-C stopped the batch, showed its count and closed the window"
}

# check_plain_tree PREFIX [NAMED]: PREFIX is where cmake --install --strip
# installed to, NAMED the prefix it was installed for (PREFIX unless under a
# DESTDIR).
check_plain_tree() {
  check_tools "$1/bin" $emulator
  if [ -n "$page" ]; then
    cmp "$build/web/dorv_dec.html" "$1/share/dorv-dec/dorv_dec.html"
  fi
  cmp "$here/../doc/dorv_dec.1" "$1/share/man/man1/dorv_dec.1"
  cmp "$here/../doc/dorv_dec_batch.1" "$1/share/man/man1/dorv_dec_batch.1"
  check_desktop "$1" "${2:-$1}"
  (cd "$1" && find . ! -type d | LC_ALL=C sort) >"$work/found"
  printf '%s\n' ./bin/dorv_dec ./bin/dorv_dec_batch \
    ./libexec/dorv-dec/decode-in-terminal $desktop_entries $page \
    ./share/man/man1/dorv_dec.1 ./share/man/man1/dorv_dec_batch.1 \
    >"$work/expected"
  cmp "$work/expected" "$work/found" || {
    diff "$work/expected" "$work/found" || true
    fail "$1 does not hold the expected files"
  }
}

check_tree() {  # $1: the installed prefix (holding bin/ and share/)
  check_tools "$1/bin" $emulator
  if [ -n "$page" ]; then
    cmp "$build/web/dorv_dec.html" "$1/share/dorv-dec/dorv_dec.html"
  fi
  check_man "$1/share/man/man1/dorv_dec.1.gz" 'decode or encode a data file'
  check_man "$1/share/man/man1/dorv_dec_batch.1.gz" \
    'decode or encode many files'
  check_desktop "$1" /usr
  cmp "$packaging/copyright" "$1/share/doc/dorv-dec/copyright"
  gzip -dc "$1/share/doc/dorv-dec/changelog.gz" | head -n 1 |
    grep -q "^dorv-dec ($version) " || fail "changelog.gz lacks $version"
  (cd "$1" && find . ! -type d | LC_ALL=C sort) >"$work/found"
  printf '%s\n' ./bin/dorv_dec ./bin/dorv_dec_batch \
    ./libexec/dorv-dec/decode-in-terminal $desktop_entries \
    ./share/doc/dorv-dec/changelog.gz ./share/doc/dorv-dec/copyright $page \
    ./share/lintian/overrides/dorv-dec ./share/man/man1/dorv_dec.1.gz \
    ./share/man/man1/dorv_dec_batch.1.gz >"$work/expected"
  cmp "$work/expected" "$work/found" || {
    diff "$work/expected" "$work/found" || true
    fail "$1 does not hold the expected files"
  }
}

emulator="$*"
desktop_entries=
for mode in 1 2 3; do
  desktop_entries="$desktop_entries ./share/applications/dorv-dec-decode-mode-$mode.desktop"
done
# The page is installed where the build made it (DORV_DEC_BUILD_PAGE).
page=
if grep -q '^DORV_DEC_BUILD_PAGE:BOOL=ON$' "$build/CMakeCache.txt"; then
  page=./share/dorv-dec/dorv_dec.html
fi
deb=$(ls "$build"/dorv-dec_*_*.deb)
tgz=$(ls "$build"/dorv-dec-*.tar.gz)
version=$(dpkg-deb -f "$deb" Version)

echo "== cmake --install --strip, then the uninstall target"
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
check_plain_tree "$work/prefix"
if [ -z "$emulator" ]; then
  launch_entry "$work/prefix"
  check_terminal_script "$work/prefix"
else
  # The entry's script runs the installed program itself, not through the
  # emulator.
  echo "the desktop entry is not launched in a cross build"
fi
cmake --build "$build" --target uninstall >/dev/null
test -z "$(find "$work/prefix" ! -type d)" ||
  fail "uninstall left files behind"

echo "== cmake --install into a DESTDIR, then the uninstall target"
# The same prefix installed for real first: uninstalling the staged copy,
# with DESTDIR or without it, must leave it alone.
cmake --install "$build" --prefix "$work/prefix" --strip >/dev/null
cp -R "$work/prefix" "$work/kept"
DESTDIR=$work/stage cmake --install "$build" --prefix "$work/prefix" \
  --strip >/dev/null
check_plain_tree "$work/stage$work/prefix" "$work/prefix"
if DESTDIR=$work/other cmake --build "$build" --target uninstall \
  >/dev/null 2>&1; then
  fail "uninstall went ahead under another DESTDIR than the install's"
fi
test -n "$(find "$work/stage" ! -type d)" ||
  fail "uninstall under another DESTDIR removed the staged files"
cmake --build "$build" --target uninstall >/dev/null
test -z "$(find "$work/stage" ! -type d)" ||
  fail "uninstall left staged files behind"
diff -r "$work/kept" "$work/prefix" ||
  fail "uninstalling the staged copy touched the installed one"
rm -rf "$work/prefix" "$work/kept"

echo "== .deb with dpkg -i into a scratch root, and lintian"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The scratch root's dpkg takes the build machine's architecture as its own.
foreign=
test "$arch" = "$host_arch" || foreign=--force-architecture
dpkg --root="$root" --log=/dev/null --force-script-chrootless $foreign \
  -i "$deb" >/dev/null
dpkg --root="$root" -s dorv-dec | grep -q '^Status: install ok installed'
test "$(dpkg-deb -f "$deb" Package)" = dorv-dec
test "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ||
  fail "$deb is not for $arch"
case $deb in *_"$arch".deb) ;; *) fail "misnamed: $deb" ;; esac
check_tree "$root/usr"
# No tag at all may be reported, not even what --fail-on lets through (its
# standard error says only that it runs as root, where CI runs).
report=$(lintian --fail-on error,warning "$deb") || {
  printf '%s\n' "$report"
  fail "lintian failed"
}
test -z "$report" || fail "lintian reported: $report"

if [ "$arch" = "$host_arch" ]; then
  echo "== .rpm: rpm -qip, -qlp, rpm -i into a scratch root, and rpmlint"
  rpm=$(ls "$build"/dorv-dec-*.rpm)
  rpm -qip "$rpm" >"$work/info"
  grep -q '^Name *: dorv-dec$' "$work/info" || fail "rpm name"
  grep -q '^License *: MIT$' "$work/info" || fail "rpm licence"
  rpm -qlp "$rpm" >"$work/list"
  grep -qx /usr/bin/dorv_dec "$work/list" || fail "rpm lacks the tool"
  grep -qx /usr/bin/dorv_dec_batch "$work/list" ||
    fail "rpm lacks dorv_dec_batch"
  rpm -qp --changelog "$rpm" | grep -q " - $version-" || fail "rpm changelog"
  rpmroot=$work/rpmroot
  mkdir -p "$rpmroot"
  rpm --root "$rpmroot" --initdb
  rpm --root "$rpmroot" --nodeps --noscripts -i "$rpm"
  rpm --root "$rpmroot" -q dorv-dec >/dev/null
  check_tree "$rpmroot/usr"
  # The same bytes as the .deb installed, file for file.
  for file in $(cat "$work/expected"); do
    cmp "$root/usr/$file" "$rpmroot/usr/$file"
  done
  rpmlint -c "$packaging/rpmlint.toml" "$rpm" 2>/dev/null >"$work/rpmlint" || {
    cat "$work/rpmlint"
    fail "rpmlint found errors"
  }
  grep -q ' 0 errors' "$work/rpmlint" || fail "rpmlint: $(cat "$work/rpmlint")"
else
  echo "== .rpm: not made for $arch"
fi

echo "== .tar.gz"
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
check_tree "$(dirname "$(dirname "$(find "$work/tgz" -path '*/bin/dorv_dec')")")"
# Sorted by name, as the reproducible build writes it.
tar -tzf "$tgz" >"$work/members"
LC_ALL=C sort "$work/members" | cmp -s - "$work/members" ||
  fail "the .tar.gz members are not sorted"
echo "package check passed"
