#!/bin/sh
# Checks what users install: `cmake --install --strip` into a scratch prefix
# (the tool, the man page as written and, where built, the page) and the
# uninstall target that takes it away again, then the same under a DESTDIR,
# as a distribution's build installs, which uninstall must honour and never
# reach past; the .deb installed with dpkg into a scratch root (the
# machine's own package database is never touched) and checked by lintian;
# the .rpm listed, installed with rpm into another scratch root and checked
# by rpmlint; and the .tar.gz. Each package's tree must hold the same files:
# the tool, stripped and without a .comment section, which is run on a file;
# the man page, compressed with gzip -n, which must render; the copyright
# file and the changelog; and, where the build made it, the browser page,
# as built. A cross build names the Debian architecture it packaged for and
# the emulator that runs its tool; it makes no .rpm.
#   tests/package_check.sh BUILD_DIR [ARCHITECTURE [EMULATOR...]]
set -eu
build=$1
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
packaging=$here/../packaging

missing=
for tool in dpkg dpkg-deb lintian rpm rpmlint readelf gzip man groff cmp; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  echo "package_check: missing:$missing (Debian: dpkg lintian rpm rpmlint" \
    "binutils gzip man-db groff diffutils)"
  exit 2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package_check: $*"
  exit 1
}

check_tool() {  # $1: the installed dorv_dec; then the emulator, if any
  tool=$1
  shift
  printf 'Hello' >"$scratch/file"
  out=$("$@" "$tool" "$scratch/file" 1)
  test "$out" = "Dorv decode tool (Aug 16 2011) by the dorv_dec project" ||
    fail "$1 printed: $out"
  test "$(od -An -tx1 "$scratch/file" | tr -d " \n")" = 7459505053 ||
    fail "$1 did not decode the file"
  sections=$(readelf -SW "$tool")
  case $sections in
    *" .symtab "*) fail "$1 is not stripped" ;;
    *" .comment "*) fail "$1 has a .comment section" ;;
  esac
}

check_man() {  # $1: the installed, compressed man page
  # gzip -n: no name (flags byte 0) and no time (four zero bytes).
  test "$(od -An -tx1 -j3 -N5 "$1" | tr -d " \n")" = 0000000000 ||
    fail "$1 was not compressed with gzip -n"
  gzip -dc "$1" >"$scratch/page.1"
  sh "$here/man_page_check.sh" "$scratch/page.1"
  man -l "$1" 2>/dev/null | grep -q 'decode or encode a data file' ||
    fail "man cannot show $1"
}

check_plain_tree() {  # $1: the prefix cmake --install --strip installed to
  check_tool "$1/bin/dorv_dec" $emulator
  if [ -n "$page" ]; then
    cmp "$build/web/dorv_dec.html" "$1/share/dorv-dec/dorv_dec.html"
  fi
  cmp "$here/../doc/dorv_dec.1" "$1/share/man/man1/dorv_dec.1"
  (cd "$1" && find . ! -type d | LC_ALL=C sort) >"$scratch/found"
  printf '%s\n' ./bin/dorv_dec $page ./share/man/man1/dorv_dec.1 \
    >"$scratch/expected"
  cmp "$scratch/expected" "$scratch/found" || {
    diff "$scratch/expected" "$scratch/found" || true
    fail "$1 does not hold the expected files"
  }
}

check_tree() {  # $1: the installed prefix (holding bin/ and share/)
  check_tool "$1/bin/dorv_dec" $emulator
  if [ -n "$page" ]; then
    cmp "$build/web/dorv_dec.html" "$1/share/dorv-dec/dorv_dec.html"
  fi
  check_man "$1/share/man/man1/dorv_dec.1.gz"
  cmp "$packaging/copyright" "$1/share/doc/dorv-dec/copyright"
  gzip -dc "$1/share/doc/dorv-dec/changelog.gz" | head -n 1 |
    grep -q "^dorv-dec ($version) " || fail "changelog.gz lacks $version"
  (cd "$1" && find . ! -type d | LC_ALL=C sort) >"$scratch/found"
  printf '%s\n' ./bin/dorv_dec ./share/doc/dorv-dec/changelog.gz \
    ./share/doc/dorv-dec/copyright $page ./share/lintian/overrides/dorv-dec \
    ./share/man/man1/dorv_dec.1.gz >"$scratch/expected"
  cmp "$scratch/expected" "$scratch/found" || {
    diff "$scratch/expected" "$scratch/found" || true
    fail "$1 does not hold the expected files"
  }
}

emulator="$*"
# The page is installed where the build made it (DORV_DEC_BUILD_PAGE).
page=
if grep -q '^DORV_DEC_BUILD_PAGE:BOOL=ON$' "$build/CMakeCache.txt"; then
  page=./share/dorv-dec/dorv_dec.html
fi
deb=$(ls "$build"/dorv-dec_*_*.deb)
tgz=$(ls "$build"/dorv-dec-*.tar.gz)
version=$(dpkg-deb -f "$deb" Version)

echo "== cmake --install --strip, then the uninstall target"
cmake --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
check_plain_tree "$scratch/prefix"
cmake --build "$build" --target uninstall >/dev/null
test -z "$(find "$scratch/prefix" ! -type d)" ||
  fail "uninstall left files behind"

echo "== cmake --install into a DESTDIR, then the uninstall target"
# The same prefix installed for real first: uninstalling the staged copy,
# with DESTDIR or without it, must leave it alone.
cmake --install "$build" --prefix "$scratch/prefix" --strip >/dev/null
cp -R "$scratch/prefix" "$scratch/kept"
DESTDIR=$scratch/stage cmake --install "$build" --prefix "$scratch/prefix" \
  --strip >/dev/null
check_plain_tree "$scratch/stage$scratch/prefix"
if DESTDIR=$scratch/other cmake --build "$build" --target uninstall \
  >/dev/null 2>&1; then
  fail "uninstall went ahead under another DESTDIR than the install's"
fi
test -n "$(find "$scratch/stage" ! -type d)" ||
  fail "uninstall under another DESTDIR removed the staged files"
cmake --build "$build" --target uninstall >/dev/null
test -z "$(find "$scratch/stage" ! -type d)" ||
  fail "uninstall left staged files behind"
diff -r "$scratch/kept" "$scratch/prefix" ||
  fail "uninstalling the staged copy touched the installed one"
rm -rf "$scratch/prefix" "$scratch/kept"

echo "== .deb with dpkg -i into a scratch root, and lintian"
root=$scratch/root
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
  rpm -qip "$rpm" >"$scratch/info"
  grep -q '^Name *: dorv-dec$' "$scratch/info" || fail "rpm name"
  grep -q '^License *: MIT$' "$scratch/info" || fail "rpm licence"
  rpm -qlp "$rpm" >"$scratch/list"
  grep -qx /usr/bin/dorv_dec "$scratch/list" || fail "rpm lacks the tool"
  rpm -qp --changelog "$rpm" | grep -q " - $version-" || fail "rpm changelog"
  rpmroot=$scratch/rpmroot
  mkdir -p "$rpmroot"
  rpm --root "$rpmroot" --initdb
  rpm --root "$rpmroot" --nodeps --noscripts -i "$rpm"
  rpm --root "$rpmroot" -q dorv-dec >/dev/null
  check_tree "$rpmroot/usr"
  # The same bytes as the .deb installed, file for file.
  for file in $(cat "$scratch/expected"); do
    cmp "$root/usr/$file" "$rpmroot/usr/$file"
  done
  rpmlint -c "$packaging/rpmlint.toml" "$rpm" 2>/dev/null >"$scratch/rpmlint" || {
    cat "$scratch/rpmlint"
    fail "rpmlint found errors"
  }
  grep -q ' 0 errors' "$scratch/rpmlint" || fail "rpmlint: $(cat "$scratch/rpmlint")"
else
  echo "== .rpm: not made for $arch"
fi

echo "== .tar.gz"
mkdir "$scratch/tgz"
tar -xzf "$tgz" -C "$scratch/tgz"
check_tree "$(dirname "$(dirname "$(find "$scratch/tgz" -path '*/bin/dorv_dec')")")"
# Sorted by name, as the reproducible build writes it.
tar -tzf "$tgz" >"$scratch/members"
LC_ALL=C sort "$scratch/members" | cmp -s - "$scratch/members" ||
  fail "the .tar.gz members are not sorted"
echo "package check passed"
