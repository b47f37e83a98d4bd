#!/bin/sh
# The release zip: its eight files, the programs as built, and the texts,
# every line ending in CR LF, README.txt giving the forms users type:
#   zip_check.sh WINE EXE ZIP
# EXE is the tool as built; the other programs are beside it.
set -eu
# shellcheck source=tests/check_lib.sh
. "$(dirname "$0")/../check_lib.sh"
# shellcheck source=tests/windows/windows_lib.sh
. "$(dirname "$0")/windows_lib.sh"
exe=$2
zip=$3
listing=$(zip_names "$zip")
[ "$listing" = "dorv_dec.exe
dorv_dec_batch.exe
decode mode 1.exe
decode mode 2.exe
decode mode 3.exe
README.txt
LICENSE.txt
CHANGELOG.txt" ] || fail "the zip holds: $listing"
zip_member "$zip" dorv_dec.exe | cmp -s - "$exe" ||
  fail "the zip's dorv_dec.exe is not the program built"
for text in README.txt LICENSE.txt CHANGELOG.txt; do
  # Every line, the last included, ends in CR LF.
  lines=$(zip_member "$zip" "$text" | wc -l)
  crlf=$(zip_member "$zip" "$text" | grep -c "$cr\$" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] ||
    fail "$text: $crlf of $lines lines end in CR LF"
  [ "$(zip_member "$zip" "$text" | tail -c 2 | od -An -c | tr -d ' ')" = '\r\n' ] ||
    fail "$text does not end in CR LF"
  echo "$text: $lines lines, each ending in CR LF"
done
readme=$(zip_member "$zip" README.txt | tr -d '\r')
for want in 'for %f in (*.dat) do dorv_dec "%f" 2' \
  'for %%f in (*.dat) do dorv_dec "%%f" 2' \
  'dorv_dec_batch.exe' 'dorv_dec_batch -j 4 -e dat 2 .' \
  'Get-ChildItem *.dat | ForEach-Object { dorv_dec $_.FullName 2 }' \
  '%ERRORLEVEL%' '$LASTEXITCODE' '-1073741510' '0xC000013A' \
  'double-clicking dorv_dec.exe'; do
  printf '%s\n' "$readme" | grep -qF -- "$want" || fail "README.txt lacks $want"
done
zip_member "$zip" dorv_dec_batch.exe |
  cmp -s - "$(dirname "$exe")/dorv_dec_batch.exe" ||
  fail "the zip's dorv_dec_batch.exe is not the program built"
for mode in 1 2 3; do
  zip_member "$zip" "decode mode $mode.exe" |
    cmp -s - "$(dirname "$exe")/decode mode $mode.exe" ||
    fail "the zip's decode mode $mode.exe is not the program built"
done
for want in 'decode mode 1.exe' 'Left alone: the tool and its drop targets' \
  '41 decoded, 1 not decoded.'; do
  printf '%s\n' "$readme" | grep -qF -- "$want" || fail "README.txt lacks $want"
done
zip_member "$zip" LICENSE.txt | head -n 1 | grep -q '^MIT License' ||
  fail "LICENSE.txt is not the licence"
zip_member "$zip" CHANGELOG.txt | head -n 1 | grep -q '^# Changelog' ||
  fail "CHANGELOG.txt is not the changelog"
echo "zip_check.sh: passed"
