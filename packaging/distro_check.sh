#!/bin/sh
# Builds the tool from its source tarball alone as two distributions would,
# and checks what they make:
# - packaging/debian as debian/: dpkg-buildpackage -us -uc as an
#   unprivileged user (the suite runs in dh_auto_test), lintian --pedantic
#   -I on the .changes (no tag above info, no override), and the
#   autopkgtest on the installed package (autopkgtest -- null);
# - packaging/rpm/dorv-dec.spec: rpmbuild -ba as that user, with link-time
#   optimisation in the flags and no path mapping of ours, and rpmlint;
# - the suite once more from the tarball as that user inside unshare -r,
#   where the tests run as root in a namespace that maps no other user.
# After each build, every test that skipped is listed with its reason.
#   packaging/distro_check.sh TARBALL VERSION
set -eu
tarball=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
version=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/check_lib.sh
. "$here/../tests/check_lib.sh"

# The distro preset has them all: a missing one is a failure, not a skip.
require_programs dpkg-buildpackage dh lintian autopkgtest rpmbuild rpmlint \
  setpriv unshare -- "Debian: dpkg-dev debhelper lintian autopkgtest rpm" \
  "rpmlint util-linux"
grep -q "^dorv-dec ($version-" "$here/debian/changelog" ||
  fail "packaging/debian/changelog is not for $version"
grep -q "^Version: *$version\$" "$here/rpm/dorv-dec.spec" ||
  fail "packaging/rpm/dorv-dec.spec is not for $version"

# The builds run as a user of their own with a home it can write, as a build
# daemon's do; as root, that is uid 65534.
make_scratch distro_check
mkdir "$work/home"
# The builder may not enter the source tree (under root's home, say): it
# starts in the scratch tree and reads only copies.
cp "$here/rpm/dorv-dec.spec" "$here/rpm/rpmlint.toml" "$work/"
cd "$work"
as_builder() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env HOME="$work/home" "$@"
  else
    env HOME="$work/home" "$@"
  fi
}
# The skipped tests of the ctest run whose LastTest.log is $1, with the line
# GoogleTest printed after "Skipped", or a script's "SKIP:" line.
skips() {
  awk '/^[0-9]+\/[0-9]+ Test: /{name = $3}
       /^SKIP: /{print "  skipped: " name ": " substr($0, 7)}
       /: Skipped$/{grab = 1; next}
       /^\[  SKIPPED \]/{if (grab) print "  skipped: " name ": " why; grab = 0; why = ""}
       grab{why = why (why == "" ? "" : " ") $0}' "$1"
}

echo "== Debian: dpkg-buildpackage -us -uc as $(as_builder id -un)"
mkdir "$work/deb"
cp "$tarball" "$work/deb/dorv-dec_$version.orig.tar.gz"
tar -xzf "$tarball" -C "$work/deb"
src=$work/deb/dorv_dec-$version
cp -R "$here/debian" "$src/debian"
test "$(id -u)" != 0 || chown -R 65534:65534 "$work"
(cd "$src" && as_builder dpkg-buildpackage -us -uc) >"$work/deb.log" 2>&1 || {
  tail -n 60 "$work/deb.log"
  # What a failing test said, which the package build's own output leaves
  # out, before the build tree goes with the scratch folder.
  for log in "$src"/obj-*/Testing/Temporary/LastTest.log; do
    if [ -f "$log" ]; then
      grep -B 2 -A 12 -E 'Failure$|^\[  FAILED  \]|^FAIL' "$log" | head -n 120 || true
    fi
  done
  fail "dpkg-buildpackage failed"
}
grep -E '^[0-9]+% tests passed' "$work/deb.log" || true
skips "$(ls "$src"/obj-*/Testing/Temporary/LastTest.log)"
changes=$(ls "$work"/deb/dorv-dec_"$version"-*.changes)

echo "== lintian --pedantic -I $(basename "$changes")"
status=0
as_builder lintian --pedantic -I --show-overrides --fail-on error,warning \
  "$changes" >"$work/lintian" 2>&1 || status=$?
cat "$work/lintian"
# E: and W: are above info; O: is an overridden tag.
if [ "$status" != 0 ] || grep -Eq '^[EWO]: ' "$work/lintian"; then
  fail "lintian failed, or reports a tag above info or an override"
fi

echo "== autopkgtest $(basename "$changes") -- null"
if [ "$(id -u)" = 0 ]; then
  # The null runner installs the package on this system; it goes again after.
  installed=$(dpkg-query -W -f='${Status}' dorv-dec 2>/dev/null || true)
  status=0
  autopkgtest "$changes" -- null >"$work/autopkgtest" 2>&1 || status=$?
  case $installed in
    *" installed") ;;
    *) dpkg --purge dorv-dec >/dev/null 2>&1 || true ;;
  esac
  grep -A3 '@@@ summary' "$work/autopkgtest" || tail -n 20 "$work/autopkgtest"
  test "$status" = 0 || fail "autopkgtest failed (status $status)"
else
  echo "  left out: the null runner installs the package, which needs root"
fi

echo "== RPM: rpmbuild -ba as $(as_builder id -un), with link-time optimisation"
top=$work/rpm
mkdir -p "$top/SOURCES"
cp "$tarball" "$top/SOURCES/"
test "$(id -u)" != 0 || chown -R 65534:65534 "$top"
# The system's rpm database knows none of Debian's packages, so the
# BuildRequires are not checked.
# --noclean keeps the build tree, whose test log tells why a test skipped.
as_builder rpmbuild -ba --nodeps --noclean --define "_topdir $top" \
  "$work/dorv-dec.spec" >"$work/rpm.log" 2>&1 || {
  tail -n 60 "$work/rpm.log"
  fail "rpmbuild failed"
}
grep -q -- '-flto' "$work/rpm.log" || fail "the RPM build did not use -flto"
grep -q -- '-ffile-prefix-map' "$work/rpm.log" &&
  fail "the RPM build mapped the file paths itself"
grep -E '^[0-9]+% tests passed' "$work/rpm.log" || true
skips "$(find "$top/BUILD" -path '*/build/Testing/Temporary/LastTest.log')"
echo "== rpmlint"
as_builder rpmlint -c "$work/rpmlint.toml" "$top"/SRPMS/*.rpm \
  "$top"/RPMS/*/*.rpm >"$work/rpmlint" 2>&1 || {
  cat "$work/rpmlint"
  fail "rpmlint found errors"
}
cat "$work/rpmlint"

echo "== The suite from the tarball inside unshare -r, with -flto"
if as_builder unshare -r true 2>"$work/unshare"; then
  mkdir "$work/ns"
  tar -xzf "$tarball" -C "$work/ns"
  test "$(id -u)" != 0 || chown -R 65534:65534 "$work/ns"
  tree=$work/ns/dorv_dec-$version
  as_builder unshare -r sh -c 'cd "$1" &&
    CXXFLAGS=-flto LDFLAGS=-flto cmake -S . -B build -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDORV_DEC_STATIC_LINK=OFF &&
    cmake --build build && ctest --test-dir build --output-on-failure -j8' \
    sh "$tree" >"$work/ns.log" 2>&1 || {
    tail -n 60 "$work/ns.log"
    fail "the suite failed inside unshare -r"
  }
  grep -E '^[0-9]+% tests passed' "$work/ns.log" || true
  skips "$tree/build/Testing/Temporary/LastTest.log"
else
  # A chroot, for one, may make no user namespace.
  echo "  left out: this system makes no user namespace: $(cat "$work/unshare")"
fi
echo "distro check passed"
