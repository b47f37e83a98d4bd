#!/bin/sh
# Checks of the Windows build that are made from the Linux side, each run
# by CTest as one test:
#   windows_check.sh resources WINE EXE      version resource and manifest
#   windows_check.sh zip WINE EXE ZIP        the release zip's four files
#   windows_check.sh space WINE EXE          a sparse file on a full volume
#   windows_check.sh cmd_loops WINE EXE      README.txt's cmd forms
#   windows_check.sh drop_targets WINE EXE ZIP   the zip's decode mode N.cmd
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

# The bytes of file $1 XORed with the key byte $3 (mode 2's, 0xC6, unless
# given) into file $2.
decoded_copy() {
  python3 -c 'import sys
with open(sys.argv[1], "rb") as f: data = f.read()
key = int(sys.argv[3], 16)
with open(sys.argv[2], "wb") as f: f.write(bytes(b ^ key for b in data))' \
    "$1" "$2" "${3:-0xC6}"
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
decode mode 1.cmd
decode mode 2.cmd
decode mode 3.cmd
README.txt
LICENSE.txt
CHANGELOG.txt" ] || fail "the zip holds: $listing"
  zip_member "$zip" dorv_dec.exe | cmp -s - "$exe" ||
    fail "the zip's dorv_dec.exe is not the program built"
  for text in "decode mode 1.cmd" "decode mode 2.cmd" "decode mode 3.cmd" \
    README.txt LICENSE.txt CHANGELOG.txt; do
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
  for mode in 1 2 3; do
    zip_member "$zip" "decode mode $mode.cmd" | tr -d '\r' |
      grep -qx "set \"mode=$mode\"" || fail "decode mode $mode.cmd: not mode $mode"
    ! zip_member "$zip" "decode mode $mode.cmd" | grep -q '@MODE@' ||
      fail "decode mode $mode.cmd keeps a placeholder"
  done
  for want in 'decode mode 1.cmd' 'Left alone: the tool and its drop targets' \
    '41 decoded, 1 not decoded.'; do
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

drop_targets)
  # The zip's drop targets, run as Explorer runs them. Explorer starts a
  # batch file as
  #   C:\Windows\system32\cmd.exe /c ""DROP TARGET" NAMES"
  # with each name a full path, quoted only when it holds a space; Wine
  # quotes the arguments of a program that it starts from Linux by the same
  # rule. Wine's cmd has no %CMDCMDLINE%, so the command line that Windows'
  # cmd gives there comes as an environment variable of that name, which
  # cmd takes before its own.
  zip=$4
  # Wine's first run in a new prefix says so on standard error, which the
  # checks below want empty: let it happen here.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  dir=$(mktemp -d)
  holder=
  trap 'chmod -R u+w "$dir"; [ -z "$holder" ] || kill "$holder"; rm -rf "$dir"' EXIT
  mkdir "$dir/kit" "$dir/data" "$dir/data/sub folder" \
    "$dir/data/sub folder/deeper"
  for member in dorv_dec.exe "decode mode 1.cmd" "decode mode 2.cmd" \
    "decode mode 3.cmd"; do
    zip_member "$zip" "$member" >"$dir/kit/$member"
  done
  # Every file a few bytes of its own; the names as cmd would misread them.
  files='plain.dat
R&D.dat
x^y!.dat
a b & c (1).dat
日本語.dat
ünï €😀.dat
untouched.dat
sub folder/inner.dat
sub folder/read ^only & (1).dat
sub folder/deeper/deep!.dat
sub folder/deeper/ü.dat'
  n=0
  printf '%s\n' "$files" | while IFS= read -r f; do
    n=$((n + 1))
    printf 'file %s: %s\n' "$n" "$f" >"$dir/data/$f"
  done
  chmod a-w "$dir/data/sub folder/read ^only & (1).dat"
  cp -a "$dir/data" "$dir/original"
  # Fails unless each file of data is the original XORed with key $1 (0
  # for unchanged) if it is named in $2, else the original.
  expect_files() {
    printf '%s\n' "$files" | while IFS= read -r f; do
      if printf '%s\n' "$2" | grep -qxF -- "$f"; then key=$1; else key=0; fi
      decoded_copy "$dir/original/$f" "$dir/want" "$key"
      cmp -s "$dir/data/$f" "$dir/want" || fail "$f is not XORed with $key"
    done || exit 1
    echo "files as expected: XORed with $1: $(printf '%s' "$2" | tr '\n' ',')"
  }
  kit=$(windows_path "$dir/kit")
  data=$(windows_path "$dir/data")
  # Runs drop target $1 (a mode) under Wine with the names given after it,
  # as Explorer passes them, with standard input from $stdin; sets out and
  # status.
  drop() {
    target="$kit\\decode mode $1.cmd"
    shift
    names=
    for name in "$@"; do
      case $name in *' '*) name="\"$name\"" ;; esac
      names="$names $name"
    done
    tail="$names\""
    [ -n "$names" ] || tail=' "'
    out=$(CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$target\"$tail" \
      timeout 120 "$wine" "$target" "$@" <"$stdin" 2>"$dir/err") &&
      status=0 || status=$?
    printf '%s\n' "$out"
    echo "status $status"
    [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  }
  # Every file but untouched.dat is dropped, itself or in its folder.
  dropped=$(printf '%s\n' "$files" | grep -vx untouched.dat)
  drop_everything() {
    drop "$1" "$data\\plain.dat" "$data\\R&D.dat" "$data\\x^y!.dat" \
      "$data\\a b & c (1).dat" "$data\\日本語.dat" "$data\\ünï €😀.dat" \
      "$data\\sub folder"
  }
  everything_printed="$data\\sub folder\\read ^only & (1).dat: File open error. (write)$cr
9 decoded, 1 not decoded.$cr"

  echo "== mode 2 onto files and a folder, standard input from /dev/null"
  stdin=/dev/null
  drop_everything 2
  [ "$out" = "$everything_printed" ] && [ "$status" = 1 ] || fail "the lines printed"
  expect_files 0xC6 "$(printf '%s\n' "$dropped" | grep -v "read ^only")"

  echo "== the same again, standard input a pipe that stays open: no wait"
  mkfifo "$dir/pipe"
  sleep 600 >"$dir/pipe" &
  holder=$!
  stdin=$dir/pipe
  drop_everything 2
  kill "$holder"
  holder=
  [ "$out" = "$everything_printed" ] && [ "$status" = 1 ] || fail "the lines printed"
  expect_files 0 ""

  echo "== mode 3 onto one file, standard input closed"
  stdin=/dev/null
  out=$(CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$kit\\decode mode 3.cmd\" $data\\R&D.dat\"" \
    timeout 120 "$wine" "$kit\\decode mode 3.cmd" "$data\\R&D.dat" <&- 2>"$dir/err") &&
    status=0 || status=$?
  printf '%s\n' "$out"
  [ "$out" = "1 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] &&
    [ ! -s "$dir/err" ] || fail "status $status, $(cat "$dir/err")"
  expect_files 0x71 "R&D.dat"
  drop 3 "$data\\R&D.dat" >/dev/null
  expect_files 0 ""

  echo "== mode 1, double-clicked: no names"
  drop 1
  [ "$out" = "Drop files or folders onto this file to decode them with mode 1.$cr" ] &&
    [ "$status" = 1 ] || fail "the lines printed"

  echo "== mode 1 onto its own folder: the kit is left alone"
  zip_member "$zip" "decode mode 1.cmd" >"$dir/drop target"
  drop 1 "$kit"
  [ "$out" = "$kit\\decode mode 1.cmd: Left alone: the tool and its drop targets are not decoded.$cr
$kit\\decode mode 2.cmd: Left alone: the tool and its drop targets are not decoded.$cr
$kit\\decode mode 3.cmd: Left alone: the tool and its drop targets are not decoded.$cr
$kit\\dorv_dec.exe: Left alone: the tool and its drop targets are not decoded.$cr
0 decoded, 4 not decoded.$cr" ] && [ "$status" = 1 ] || fail "the lines printed"
  cmp -s "$dir/kit/dorv_dec.exe" "$exe" &&
    cmp -s "$dir/kit/decode mode 1.cmd" "$dir/drop target" || fail "the kit changed"

  echo "== mode 1 where the command line was cut short"
  out=$(CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$kit\\decode mode 1.cmd\" \"$data\\a b" \
    timeout 120 "$wine" "$kit\\decode mode 1.cmd" "$data\\a b & c (1).dat" \
    </dev/null 2>"$dir/err") && status=0 || status=$?
  printf '%s\n' "$out"
  [ "$out" = "The names dropped are more than one command line holds: drop fewer,$cr
or the folder that holds them.$cr" ] && [ "$status" = 1 ] || fail "status $status"
  expect_files 0 ""

  echo "== mode 1 without dorv_dec.exe beside it"
  mkdir "$dir/alone"
  cp "$dir/kit/decode mode 1.cmd" "$dir/alone/"
  alone=$(windows_path "$dir/alone")
  out=$(CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$alone\\decode mode 1.cmd\" $data\\plain.dat\"" \
    timeout 120 "$wine" "$alone\\decode mode 1.cmd" "$data\\plain.dat" \
    </dev/null 2>"$dir/err") && status=0 || status=$?
  printf '%s\n' "$out"
  [ "$out" = "dorv_dec.exe is not in the folder of this file, $alone\\$cr" ] &&
    [ "$status" = 1 ] || fail "status $status"
  expect_files 0 ""

  echo "== mode 1 called from another batch file, on a console"
  # The caller's own command line is the one cmd shows; the names come as
  # the caller quoted them, and the caller goes on after. On a console
  # (script's pseudo-terminal) chcp 65001 works, so a name is printed in
  # UTF-8 into the file the output goes to, and the console's code page is
  # put back.
  chmod a-w "$dir/data/ünï €😀.dat"
  printf '%s\r\n' '@echo off' 'chcp' "call \"$kit\\decode mode 1.cmd\" %*" \
    'echo status %errorlevel%' 'chcp' >"$dir/caller.cmd"
  caller=$(windows_path "$dir/caller.cmd")
  CMDCMDLINE="C:\\windows\\system32\\cmd.exe /c \"\"$caller\" \"" \
    script -qec "timeout 120 '$wine' '$caller' '$data\\ünï €😀.dat' '$data\\sub folder\\deeper' >'$dir/out' 2>'$dir/err'" \
    /dev/null </dev/null >/dev/null
  chmod u+w "$dir/data/ünï €😀.dat"
  cat "$dir/out"
  codepage=$(head -n 1 "$dir/out")
  [ "$(cat "$dir/out")" = "$codepage
$data\\ünï €😀.dat: File open error. (write)$cr
2 decoded, 1 not decoded.$cr
status 1$cr
$codepage" ] || fail "the lines printed"
  [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  expect_files 0x3C "sub folder/deeper/deep!.dat
sub folder/deeper/ü.dat"
  ;;

*)
  fail "no such check: $check"
  ;;
esac
echo "windows_check.sh $check: passed"
