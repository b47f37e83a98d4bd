#!/bin/sh
# Checks what users install: `cmake --install` into a scratch prefix, the
# .deb installed with dpkg into a scratch root (the machine's own package
# database is never touched), and the .tar.gz; each installed tool is run on
# a file and its man page rendered. A cross build names the Debian
# architecture it packaged for and the emulator that runs its tool.
#   tests/package_check.sh BUILD_DIR [ARCHITECTURE [EMULATOR...]]
set -eu
build=$1
host_arch=$(dpkg --print-architecture)
arch=${2:-$host_arch}
shift $(($# < 2 ? $# : 2))
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

check_tool() {  # $1: the installed dorv_dec; then the emulator, if any
  tool=$1
  shift
  printf 'Hello' >"$scratch/file"
  out=$("$@" "$tool" "$scratch/file" 1)
  test "$out" = "Dorv decode tool (Aug 16 2011) by the dorv_dec project"
  test "$(od -An -tx1 "$scratch/file" | tr -d " \n")" = 7459505053
}

check_man() {  # $1: the installed man page
  sh "$(dirname "$0")/man_page_check.sh" "$1"
  man -l "$1" 2>/dev/null | grep -q 'decode or encode a data file'
}

echo "== cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tool "$scratch/prefix/bin/dorv_dec" "$@"
check_man "$scratch/prefix/share/man/man1/dorv_dec.1"

echo "== .deb with dpkg -i into a scratch root"
deb=$(ls "$build"/dorv-dec_*_*.deb)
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
test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
case $deb in *_"$arch".deb) ;; *) echo "misnamed: $deb" >&2; exit 1 ;; esac
check_tool "$root/usr/bin/dorv_dec" "$@"
check_man "$root/usr/share/man/man1/dorv_dec.1"

echo "== .tar.gz"
tgz=$(ls "$build"/dorv-dec-*.tar.gz)
mkdir "$scratch/tgz"
tar -xzf "$tgz" -C "$scratch/tgz"
check_tool "$(find "$scratch/tgz" -path '*/bin/dorv_dec')" "$@"
check_man "$(find "$scratch/tgz" -path '*/share/man/man1/dorv_dec.1')"
echo "package check passed"
