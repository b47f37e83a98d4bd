#!/bin/sh
# The version resource and the manifest of the tool, of dorv_dec_batch or
# of a drop target, and the program starting under them:
#   resources_check.sh WINE EXE VERSION
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
wine=$1
exe=$2
version=$3
require_programs wrestool -- "Debian: icoutils"
make_scratch windows_resources

# The UTF-16 text of resource type $1 (16 for the version, 24 for the
# manifest, which is UTF-8) of the program, as UTF-8 lines.
resource_text() {
  if [ "$1" = 16 ]; then
    wrestool -x --raw -t 16 "$exe" | iconv -f UTF-16LE -t UTF-8 |
      tr -c '[:print:]' '\n' | grep -v '^$'
  else
    wrestool -x --raw -t 24 "$exe"
  fi
}

# Fails unless the version resource gives value $2 for the name $1: the
# name's line and the value's line follow one another.
expect_version_value() {
  resource_text 16 | grep -A1 -x "$1" | tail -n 1 | grep -qx "$2" ||
    fail "version resource: $1 is not \"$2\""
  echo "version resource: $1 = $2"
}

expect_version_value ProductName dorv_dec
expect_version_value ProductVersion "$version"
expect_version_value FileVersion "$version"
expect_version_value OriginalFilename "$(basename "$exe")"
expect_version_value LegalCopyright \
  'Copyright (c) 2026 the dorv_dec authors. MIT License.'
manifest=$(resource_text 24)
for want in 'level="asInvoker"' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
  'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"'; do
  printf '%s\n' "$manifest" | grep -qF "$want" || fail "manifest lacks $want"
  echo "manifest: $want"
done
# A manifest the system cannot read keeps the program from starting.
capture "$wine" "$exe"
case $(basename "$exe") in
dorv_dec.exe)
  want="$banner$cr
usage: dorv_dec <filename> <num>$cr"
  want_status=255
  ;;
dorv_dec_batch.exe)
  want="dorv_dec_batch: missing mode number$cr
Try 'dorv_dec_batch --help' for more information.$cr"
  want_status=2
  ;;
*)
  mode=$(basename "$exe" .exe | tr -dc 0-9)
  want="Drop files or folders onto this program to decode them with mode $mode.$cr"
  want_status=1
  ;;
esac
[ "$out" = "$want" ] && [ "$status" = "$want_status" ] ||
  fail "the program did not start: status $status, $out $(cat "$work/err")"
echo "resources_check.sh $(basename "$exe"): passed"
