#!/bin/sh
# Checks of the Windows build that are made from the Linux side, each run
# by CTest as one test:
#   windows_check.sh resources WINE EXE      version resource and manifest
#   windows_check.sh zip WINE EXE ZIP        the release zip's four files
#   windows_check.sh space WINE EXE          a sparse file on a full volume
#   windows_check.sh cmd_loops WINE EXE      README.txt's cmd forms
# WINE runs a Windows program; the caller sets WINEPREFIX.
set -eu
check=$1
wine=$2
exe=$3
banner='Dorv decode tool (Aug 16 2011) by the dorv_dec project'
cr=$(printf '\r')

fail() {
  echo "FAIL: $*"
  exit 1
}

# The Windows name of a Linux path: Wine's drive Z: is the root.
windows_path() {
  printf 'Z:%s' "$1" | tr / '\\'
}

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

# The bytes of file $1 XORed with mode 2's key byte, 0xC6, into file $2.
decoded_copy() {
  python3 -c 'import sys
with open(sys.argv[1], "rb") as f: data = f.read()
with open(sys.argv[2], "wb") as f: f.write(bytes(b ^ 0xC6 for b in data))' "$1" "$2"
}

# The names in zip $1, one a line, or the bytes of its member $2 (python3's
# zipfile, so that no unzip is needed).
zip_names() {
  python3 -c 'import sys, zipfile
print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1"
}
zip_member() {
  python3 -c 'import sys, zipfile
sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' "$1" "$2"
}

case $check in
resources)
  command -v wrestool >/dev/null || fail "wrestool is missing (Debian: icoutils)"
  version=$4
  expect_version_value ProductName dorv_dec
  expect_version_value ProductVersion "$version"
  expect_version_value FileVersion "$version"
  expect_version_value OriginalFilename dorv_dec.exe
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
  out=$("$wine" "$exe" </dev/null) && status=0 || status=$?
  [ "$out" = "$banner$cr
usage: dorv_dec <filename> <num>$cr" ] && [ "$status" = 255 ] ||
    fail "the program did not start: status $status, $out"
  ;;

zip)
  zip=$4
  listing=$(zip_names "$zip")
  [ "$listing" = "dorv_dec.exe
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
    'for /r %f in (*.dat) do dorv_dec "%f" 2' \
    'for %%f in (*.dat) do dorv_dec "%%f" 2' \
    'for /r %%f in (*.dat) do dorv_dec "%%f" 2' \
    'Get-ChildItem *.dat | ForEach-Object { dorv_dec $_.FullName 2 }' \
    '%ERRORLEVEL%' '$LASTEXITCODE' '-1073741510' '0xC000013A' \
    'double-clicking dorv_dec.exe'; do
    printf '%s\n' "$readme" | grep -qF -- "$want" || fail "README.txt lacks $want"
  done
  zip_member "$zip" LICENSE.txt | head -n 1 | grep -q '^MIT License' ||
    fail "LICENSE.txt is not the licence"
  zip_member "$zip" CHANGELOG.txt | head -n 1 | grep -q '^# Changelog' ||
    fail "CHANGELOG.txt is not the changelog"
  ;;

space)
  # A file system of our own, nearly full: mounting needs root, which CI
  # has.
  if [ "$(id -u)" != 0 ]; then
    echo "mounting needs root"
    exit 77
  fi
  dir=$(mktemp -d)
  trap 'umount "$dir/mnt" 2>/dev/null || true; rm -rf "$dir"' EXIT
  mkdir "$dir/mnt"
  mount -t tmpfs -o size=4m tmpfs "$dir/mnt"
  file=$dir/mnt/sparse.dat
  # 16 MiB, nearly all of it a hole: the rewrite would need 16 MiB where
  # less than 4 are free.
  printf 'some data at the start' >"$file"
  truncate -s 16M "$file"
  cp --sparse=always "$file" "$dir/original"
  blocks=$(stat -c %b "$file")
  free=$(stat -f -c %a "$dir/mnt")
  out=$("$wine" "$exe" "$(windows_path "$file")" 2 2>"$dir/err" </dev/null) &&
    status=0 || status=$?
  echo "output: $out"
  echo "status: $status"
  [ "$out" = "$banner$cr
File write error.$cr" ] || fail "not the output of a write error"
  [ "$status" = 254 ] || fail "status $status, not -2"
  [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  cmp -s "$file" "$dir/original" || fail "the file changed"
  [ "$(stat -c %b "$file")" = "$blocks" ] ||
    fail "the file has $(stat -c %b "$file") blocks, not $blocks"
  [ "$(stat -f -c %a "$dir/mnt")" = "$free" ] ||
    fail "free space $(stat -f -c %a "$dir/mnt") blocks, not $free"
  echo "nothing was written; blocks $blocks, free $free as before"
  # The same file where the space is there: it decodes.
  umount "$dir/mnt"
  mount -t tmpfs -o size=64m tmpfs "$dir/mnt"
  cp --sparse=always "$dir/original" "$file"
  out=$("$wine" "$exe" "$(windows_path "$file")" 2 2>"$dir/err" </dev/null) &&
    status=0 || status=$?
  [ "$out" = "$banner$cr" ] && [ "$status" = 0 ] && [ ! -s "$dir/err" ] ||
    fail "with room for it: status $status, $out"
  decoded_copy "$dir/original" "$dir/decoded"
  cmp -s "$file" "$dir/decoded" || fail "with room for it, not decoded"
  echo "with room for it, the file decodes"
  ;;

cmd_loops)
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  mkdir "$dir/files" "$dir/files/sub folder"
  printf 'first file' >"$dir/files/a b.dat"
  printf 'second file' >"$dir/files/c.dat"
  printf 'not a .dat' >"$dir/files/keep.txt"
  printf 'in a folder below' >"$dir/files/sub folder/d e.dat"
  for f in "a b.dat" c.dat keep.txt "sub folder/d e.dat"; do
    cp "$dir/files/$f" "$dir/$(echo "$f" | tr ' /' '__').original"
    decoded_copy "$dir/files/$f" "$dir/$(echo "$f" | tr ' /' '__').decoded"
  done
  # Fails unless each of the files is as named: original or decoded.
  expect() {
    for pair in "$@"; do
      f=${pair%=*}
      want=$dir/$(echo "$f" | tr ' /' '__').${pair##*=}
      cmp -s "$dir/files/$f" "$want" || fail "$f is not ${pair##*=}"
    done
    echo "files as expected: $*"
  }
  # The program found on PATH, as README.txt asks for.
  WINEPATH=$(windows_path "$(dirname "$exe")")
  export WINEPATH
  cd "$dir/files"

  # Typed at the prompt: commands read from standard input take one %.
  out=$(printf 'for %%f in (*.dat) do dorv_dec "%%f" 2\r\nexit\r\n' |
    "$wine" cmd 2>&1)
  [ "$(printf '%s\n' "$out" | grep -o "$banner" | wc -l)" = 2 ] ||
    fail "the folder loop at the prompt: $out"
  printf '%s\n' "$out" | grep -q 'error' && fail "an error: $out"
  expect "a b.dat=decoded" c.dat=decoded keep.txt=original \
    "sub folder/d e.dat=original"

  # A batch file takes %%, and for /r walks the tree.
  printf '@for /r %%%%f in (*.dat) do dorv_dec "%%%%f" 2\r\n' >"$dir/tree.cmd"
  out=$("$wine" cmd /c "$(windows_path "$dir/tree.cmd")" </dev/null 2>&1)
  [ "$out" = "$banner$cr
$banner$cr
$banner$cr" ] || fail "the tree loop in a batch file: $out"
  expect "a b.dat=original" c.dat=original keep.txt=original \
    "sub folder/d e.dat=decoded"

  # The statuses as %ERRORLEVEL% shows them, after a folder loop.
  printf '%s\r\n' '@echo off' 'for %%f in (*.dat) do dorv_dec "%%f" 2' \
    'echo status %ERRORLEVEL%' 'dorv_dec missing.dat 2' \
    'echo status %ERRORLEVEL%' 'attrib +r c.dat' 'dorv_dec c.dat 2' \
    'echo status %ERRORLEVEL%' 'attrib -r c.dat' >"$dir/statuses.cmd"
  out=$("$wine" cmd /c "$(windows_path "$dir/statuses.cmd")" </dev/null 2>&1)
  echo "$out"
  [ "$out" = "$banner$cr
$banner$cr
status 0$cr
$banner$cr
File open error.$cr
status -1$cr
$banner$cr
File open error. (write)$cr
status -2$cr" ] || fail "the statuses"
  expect "a b.dat=decoded" c.dat=decoded keep.txt=original \
    "sub folder/d e.dat=decoded"
  ;;

*)
  fail "no such check: $check"
  ;;
esac
echo "windows_check.sh $check: passed"
