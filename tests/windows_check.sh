#!/bin/sh
# Checks of the Windows build that are made from the Linux side, each run
# by CTest as one test:
#   windows_check.sh resources WINE EXE VERSION   version resource and
#                                            manifest of the tool or of a
#                                            drop target
#   windows_check.sh zip WINE EXE ZIP        the release zip's four files
#   windows_check.sh space WINE EXE          a sparse file on a full volume
#   windows_check.sh cmd_loops WINE EXE      README.txt's cmd forms: the
#                                            loop, the statuses, and its
#                                            dorv_dec_batch lines as printed
#   windows_check.sh drop_targets WINE EXE ZIP   the zip's decode mode N.exe
#   windows_check.sh batch WINE EXE          dorv_dec_batch.exe from cmd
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
  out=$("$wine" "$exe" </dev/null) && status=0 || status=$?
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
    fail "the program did not start: status $status, $out"
  ;;

zip)
  zip=$4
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
  expect "a b.dat=original" c.dat=original keep.txt=original \
    "sub folder/d e.dat=original"

  # README.txt's dorv_dec_batch lines, as printed, one after another in a
  # batch file, in a tree holding the names they give: each line's output
  # and status, and the files as it leaves them.
  readme=$(dirname "$0")/../packaging/windows/README.txt
  grep '^  dorv_dec_batch ' "$readme" | grep -vF '[OPTION]' |
    sed 's/^  //' >"$dir/batch_lines"
  [ "$(wc -l <"$dir/batch_lines")" = 3 ] ||
    fail "README.txt shows $(wc -l <"$dir/batch_lines") dorv_dec_batch lines, not 3"
  mkdir -p "$dir/named/Archive" "$dir/named/sub folder"
  for f in scores.dat keep.txt Archive/old.dat Archive/notes.txt \
    "sub folder/d e.dat"; do
    printf 'named: %s' "$f" >"$dir/named/$f"
    cp "$dir/named/$f" "$dir/$(echo "named/$f" | tr ' /' '__').original"
    decoded_copy "$dir/named/$f" "$dir/$(echo "named/$f" | tr ' /' '__').decoded"
  done
  cd "$dir/named"
  while IFS= read -r line; do
    case $line in
    "dorv_dec_batch 2 scores.dat Archive")
      want="3 decoded, 0 not decoded.$cr"
      state="scores.dat=decoded keep.txt=original Archive/old.dat=decoded
        Archive/notes.txt=decoded sub_folder/d_e.dat=original" ;;
    "dorv_dec_batch -n -e dat 2 .")
      want=".\\scores.dat$cr
.\\Archive\\old.dat$cr
.\\sub folder\\d e.dat$cr
3 to be decoded, 0 not to be decoded.$cr"
      # The files as the line before left them: a dry run writes nothing.
      ;;
    "dorv_dec_batch -j 4 -e dat 2 .")
      want="3 decoded, 0 not decoded.$cr"
      state="scores.dat=original keep.txt=original Archive/old.dat=original
        Archive/notes.txt=decoded sub_folder/d_e.dat=decoded" ;;
    *) fail "README.txt's line $line: no outcome known for it here" ;;
    esac
    printf '@%s\r\n@echo status %%ERRORLEVEL%%\r\n' "$line" >"$dir/line.cmd"
    out=$("$wine" cmd /c "$(windows_path "$dir/line.cmd")" </dev/null 2>"$dir/err")
    [ "$out" = "$want
status 0$cr" ] || fail "README.txt's $line printed: $out"
    [ ! -s "$dir/err" ] || fail "$line: standard error: $(cat "$dir/err")"
    for pair in $(echo "$state" | tr ' ' '\n'); do
      f=$(echo "${pair%=*}" | tr _ ' ')
      want_file=$dir/$(echo "named/$f" | tr ' /' '__').${pair##*=}
      cmp -s "$dir/named/$f" "$want_file" || fail "after $line: $f is not ${pair##*=}"
    done
    echo "README.txt's $line: as expected"
  done <"$dir/batch_lines"
  ;;

drop_targets)
  # The zip's drop targets, run as Explorer runs them: the program alone,
  # with the full path of every file and folder dropped as an argument.
  zip=$4
  # Wine's first run in a new prefix says so on standard error, which the
  # checks below want empty: let it happen here.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  dir=$(mktemp -d)
  holder=
  drive=
  trap 'exec 9>&-; chmod -R u+w "$dir"; [ -z "$holder" ] || kill "$holder"; [ -z "$drive" ] || rm -f "$drive"; rm -rf "$dir"' EXIT
  mkdir "$dir/kit" "$dir/data" "$dir/data/sub folder" \
    "$dir/data/sub folder/deeper" "$dir/names" "$dir/locked"
  kit_members='dorv_dec.exe
dorv_dec_batch.exe
decode mode 1.exe
decode mode 2.exe
decode mode 3.exe'
  printf '%s\n' "$kit_members" | while IFS= read -r member; do
    zip_member "$zip" "$member" >"$dir/kit/$member"
  done
  cp -a "$dir/kit" "$dir/kit.original"
  # Every file a few bytes of its own; the names as cmd would misread them.
  names='R&D.dat
x^y!.dat
a b & c (1).dat
100% sure; a,b=c.dat
%PATH%.dat
日本語.dat
ünï €😀.dat'
  files='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat
.hidden.dat
desktop.ini'
  n=0
  printf '%s\n' "$files" | while IFS= read -r f; do
    n=$((n + 1))
    printf 'file %s: %s\n' "$n" "$f" >"$dir/data/$f"
  done
  printf '%s\n' "$names" | while IFS= read -r f; do
    printf 'named: %s\n' "$f" >"$dir/names/$f"
  done
  printf 'read-only\n' >"$dir/locked/read ^only & (1).dat"
  # A link in the tree to a folder of its own.
  ln -s "sub folder" "$dir/data/loop"
  cp -a "$dir/data" "$dir/data.original"
  cp -a "$dir/names" "$dir/names.original"
  # Fails unless each file of folder $1 is its original XORed with key $2
  # (0 for unchanged) if it is named in $3, else the original.
  expect_files() {
    python3 -c 'import os, sys
folder, key, named = sys.argv[1], int(sys.argv[2], 16), sys.argv[3].split("\n")
for top, _, files in os.walk(folder + ".original"):
    for f in files:
        original = os.path.join(top, f)
        name = os.path.relpath(original, folder + ".original")
        data = open(original, "rb").read()
        if name in named: data = bytes(b ^ key for b in data)
        if open(os.path.join(folder, name), "rb").read() != data:
            sys.exit("%s is not XORed with %s" % (name, key if name in named else 0))' \
      "$dir/$1" "$2" "$3" || fail "$1"
    echo "$1 as expected: $(printf '%s\n' "$3" | grep -c .) XORed with $2"
  }
  expect_kit() {
    printf '%s\n' "$kit_members" | while IFS= read -r member; do
      cmp -s "$dir/kit/$member" "$dir/kit.original/$member" ||
        fail "the kit's $member changed"
    done || exit 1
  }
  # Makes the folder $1 with $2 files, file i named by the Python format $3;
  # each holds its own name, or with $4 "zeros" 4096 zero bytes.
  make_files() {
    mkdir "$1"
    python3 -c 'import sys
folder, count, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
zeros = sys.argv[4:] == ["zeros"]
for i in range(count):
    with open(folder + "/" + name % i, "wb") as f:
        f.write(bytes(4096) if zeros else (name % i).encode())' "$@"
  }
  kit=$(windows_path "$dir/kit")
  data=$(windows_path "$dir/data")
  named=$(windows_path "$dir/names")
  # Runs drop target $1 (a mode) under Wine with the names given after it,
  # with standard input from $stdin; sets out and status.
  stdin=/dev/null
  drop() {
    target="$kit\\decode mode $1.exe"
    shift
    out=$(timeout 120 "$wine" "$target" "$@" <"$stdin" 2>"$dir/err") &&
      status=0 || status=$?
    printf '%s\n' "$out" | head -n 20
    echo "status $status"
    [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  }
  # Hidden and system files are left alone: Wine shows a name that starts
  # with a dot as hidden, and keeps the attributes that attrib sets where
  # the file system takes extended attributes.
  "$wine" cmd /c attrib +h +s "$data\\desktop.ini" </dev/null >/dev/null 2>&1 || true
  if "$wine" cmd /c attrib "$data\\desktop.ini" </dev/null 2>/dev/null |
    grep -q '^[^Z]*[HS]'; then
    hidden_line="Left alone: 2 hidden or system files and folders.$cr"
    visible='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat'
  else
    echo "attrib +h +s did not take here: only the dot file is hidden"
    hidden_line="Left alone: 1 hidden or system file or folder.$cr"
    visible='plain.dat
sub folder/inner.dat
sub folder/deeper/deep!.dat
desktop.ini'
  fi

  echo "== a folder with its own file and its subfolder, and a link in it"
  drop 2 "$data" "$data\\plain.dat" "$data\\sub folder" "$data\\loop"
  [ "$out" = "$hidden_line
3 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] || fail "the lines printed"
  expect_files data 0xC6 "$visible"
  drop 2 "$data\\sub folder" "$data" >/dev/null
  expect_files data 0 ""

  echo "== names that cmd would misread, given one by one; mode 3"
  set --
  while IFS= read -r f; do
    set -- "$@" "$named\\$f"
  done <<NAMES
$names
NAMES
  drop 3 "$@"
  [ "$out" = "7 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "the lines printed"
  expect_files names 0x71 "$names"
  drop 3 "$@" >/dev/null
  expect_files names 0 ""

  echo "== a read-only file among others"
  locked=$(windows_path "$dir/locked")
  chmod a-w "$dir/locked/read ^only & (1).dat"
  drop 1 "$locked" "$named\\R&D.dat"
  chmod u+w "$dir/locked/read ^only & (1).dat"
  [ "$out" = "$locked\\read ^only & (1).dat: File open error. (write)$cr
1 decoded, 1 not decoded.$cr" ] && [ "$status" = 1 ] || fail "the lines printed"
  [ "$(cat "$dir/locked/read ^only & (1).dat")" = read-only ] ||
    fail "the read-only file changed"
  expect_files names 0x3C "R&D.dat"
  drop 1 "$named\\R&D.dat" >/dev/null

  echo "== the kit's own folder, by its name and by another drive letter"
  # As subst or a mapped drive give it: a drive of the test's own prefix.
  for letter in k l m n o p q r s t u v w x y; do
    [ -e "$WINEPREFIX/dosdevices/$letter:" ] || break
  done
  drive=$WINEPREFIX/dosdevices/$letter:
  ln -s "$dir/kit" "$drive"
  drop 1 "$letter:\\" "$letter:\\decode mode 1.exe" "$kit" "$data\\plain.dat"
  rm "$drive"
  drive=
  [ "$out" = "$letter:\\: Left alone: the tool and its drop targets are not decoded.$cr
1 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] || fail "the lines printed"
  expect_kit
  expect_files data 0x3C "plain.dat"
  drop 1 "$data\\plain.dat" >/dev/null

  echo "== 400 names in one drop"
  make_files "$dir/four hundred" 400 "file %03d of a drop.dat"
  cp -a "$dir/four hundred" "$dir/four hundred.original"
  set --
  for f in "$dir/four hundred"/*; do
    set -- "$@" "$(windows_path "$f")"
  done
  echo "the names: $(printf '"%s" ' "$@" | wc -c) characters"
  drop 2 "$@" >/dev/null
  [ "$out" = "400 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "the lines printed: $out"
  expect_files "four hundred" 0xC6 "$(cd "$dir/four hundred" && ls)"

  echo "== standard input a pipe that stays open, then closed: no wait"
  mkfifo "$dir/pipe"
  sleep 600 >"$dir/pipe" &
  holder=$!
  stdin=$dir/pipe
  drop 2 "$@" >/dev/null
  kill "$holder"
  holder=
  [ "$out" = "400 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "the lines printed"
  stdin=/dev/null
  expect_files "four hundred" 0 ""
  out=$(timeout 120 "$wine" "$kit\\decode mode 1.exe" <&- 2>"$dir/err") &&
    status=0 || status=$?
  [ "$out" = "Drop files or folders onto this program to decode them with mode 1.$cr" ] &&
    [ "$status" = 1 ] && [ ! -s "$dir/err" ] || fail "status $status, $out"

  # On a console (script's pseudo-terminal), which Wine gives the program
  # alone, as Explorer's window is: it waits for a key, and only then. Its
  # output goes to a file; what the console shows is not checked. Keys go
  # in through descriptor 9.
  console_run() {
    rm -f "$dir/keys" "$dir/out" "$dir/err" "$dir/status"
    mkfifo "$dir/keys"
    # timeout outside: inside, it would run Wine in a process group of its
    # own, which the console's keys and Ctrl-C never reach. The shell that
    # script starts is in that group too, so the Ctrl-C typed reaches it as
    # SIGINT: it is named, rather than taken from $SHELL, and catches SIGINT
    # (a trap, which Wine does not inherit), or it would die of it before it
    # wrote Wine's status, as dash does.
    SHELL=/bin/sh timeout 120 script -qec \
      "trap : INT; '$wine' $1 >'$dir/out' 2>'$dir/err'; echo \$? >'$dir/status'" \
      /dev/null <"$dir/keys" >/dev/null &
    console=$!
    exec 9>"$dir/keys"
  }
  # Waits for that console to end; fails, saying why, unless the shell in
  # it ran to its end and wrote Wine's status.
  console_ended() {
    wait "$console" && console_status=0 || console_status=$?
    [ "$console_status" = 0 ] && [ -s "$dir/status" ] ||
      fail "the console ended with status $console_status, Wine's status not written"
  }
  echo "== double-clicked, on a console of its own: how to use it, then a wait"
  console_run "'$kit\\decode mode 1.exe'"
  sleep 5
  [ ! -e "$dir/status" ] || fail "it ended without a key: $(cat "$dir/out")"
  printf x >&9
  exec 9>&-
  console_ended
  [ "$(cat "$dir/status")" = 1 ] || fail "status $(cat "$dir/status")"
  [ "$(cat "$dir/out")" = "Drop files or folders onto this program to decode them with mode 1.$cr
Press a key to close this window.$cr" ] || fail "the lines printed: $(cat "$dir/out")"
  [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  echo "it waited for the key"

  echo "== started from a prompt on that console: no wait"
  console_run "cmd /c '$kit\\decode mode 1.exe' '$data\\plain.dat'"
  for _ in $(seq 60); do [ -e "$dir/status" ] && break; sleep 1; done
  exec 9>&-
  console_ended
  [ "$(cat "$dir/out")" = "1 decoded, 0 not decoded.$cr" ] &&
    [ "$(cat "$dir/status")" = 0 ] || fail "status $(cat "$dir/status"), $(cat "$dir/out")"
  expect_files data 0x3C "plain.dat"
  drop 1 "$data\\plain.dat" >/dev/null

  echo "== Ctrl-C at the wait for a key: the batch's own status"
  console_run "'$kit\\decode mode 1.exe' '$data\\plain.dat'"
  for _ in $(seq 600); do
    grep -q 'Press a key' "$dir/out" 2>/dev/null && break
    sleep 0.1
  done
  printf '\003' >&9
  exec 9>&-
  console_ended
  [ "$(cat "$dir/out")" = "1 decoded, 0 not decoded.$cr
Press a key to close this window.$cr" ] && [ "$(cat "$dir/status")" = 0 ] ||
    fail "status $(cat "$dir/status"), $(cat "$dir/out")"
  expect_files data 0x3C "plain.dat"
  drop 1 "$data\\plain.dat" >/dev/null

  echo "== Ctrl-C during a long drop, typed on its console"
  make_files "$dir/long" 3000 "%04d.dat" zeros
  console_run "'$kit\\decode mode 1.exe' '$(windows_path "$dir/long")'"
  # Sent once the first file is decoded, with most still to come.
  for _ in $(seq 600); do
    [ "$(head -c 1 "$dir/long/0000.dat" | od -An -tx1 | tr -d ' ')" = 3c ] && break
    sleep 0.1
  done
  printf '\003' >&9
  exec 9>&-
  console_ended
  # How Wine reports 0xC000013A to Linux: its low byte.
  [ "$(cat "$dir/status")" = 58 ] || fail "status $(cat "$dir/status"), $(cat "$dir/out")"
  [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  # The files under way settle, none other starts; each file not decoded
  # is named, and the summary counts the files never started before the
  # signal ends the program.
  python3 -c 'import os, re, sys
done = left = 0
for name in sorted(os.listdir(sys.argv[1])):
    data = open(os.path.join(sys.argv[1], name), "rb").read()
    if data == bytes(4096): left += 1
    elif data == bytes([0x3C]) * 4096: done += 1
    else: sys.exit("%s is neither as it was nor decoded" % name)
print("%d decoded, %d untouched" % (done, left))
if not (done and left): sys.exit("not stopped part-way")
out = open(sys.argv[2], "rb").read().decode()
stopped = out.count(": Not decoded: stopped by a signal.\r\n")
m = re.search(r"\r\nStopped by a signal: (\d+) files? not started\.\r\n"
              r"%d decoded, %d not decoded\.\r\n\Z" % (done, left), out)
if stopped != left or not m or not 0 < int(m.group(1)) <= left:
    sys.exit("printed: %r" % out[-400:])' \
    "$dir/long" "$dir/out" || fail "Ctrl-C"
  ;;

batch)
  # dorv_dec_batch.exe as a prompt runs it: a folder, several files at
  # once, the extension in any case, names from a list in UTF-8, a usage
  # error; every line ends in CR LF, and standard error stays empty.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  mkdir -p "$dir/tree/sub folder"
  for f in a.dat B.DAT "sub folder/c & d.dat" keep.txt "日本語 €.dat"; do
    printf 'file %s\n' "$f" >"$dir/tree/$f"
  done
  cp -a "$dir/tree" "$dir/tree.original"
  # Fails unless the files of the tree named in $1 (one a line) are their
  # originals XORed with mode 2's key and the rest as they were.
  expect_tree() {
    python3 -c 'import os, sys
tree, named = sys.argv[1], [n for n in sys.argv[2].split("\n") if n]
for top, _, files in os.walk(tree + ".original"):
    for f in files:
        original = os.path.join(top, f)
        name = os.path.relpath(original, tree + ".original")
        data = open(original, "rb").read()
        if name in named: data = bytes(b ^ 0xC6 for b in data)
        if open(os.path.join(tree, name), "rb").read() != data:
            sys.exit("%s is not as expected" % name)' "$dir/tree" "$1" ||
      fail "the tree"
    echo "the tree as expected: $(printf '%s\n' "$1" | grep -c .) decoded"
  }
  # Runs dorv_dec_batch.exe with the arguments given; sets out and status.
  batch() {
    out=$(timeout 120 "$wine" "$exe" "$@" </dev/null 2>"$dir/err") &&
      status=0 || status=$?
    echo "$out"
    echo "status $status"
    [ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
  }
  tree=$(windows_path "$dir/tree")
  echo "== a folder, 4 at once, -e dat"
  batch -j 4 -e dat 2 "$tree"
  [ "$out" = "4 decoded, 0 not decoded.$cr" ] && [ "$status" = 0 ] ||
    fail "the lines printed"
  expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
日本語 €.dat'
  echo "== a list of names in UTF-8, one of them twice, and one missing"
  printf '%s\0%s\0%s\0%s' "$tree\\日本語 €.dat" "$tree\\keep.txt" \
    "$tree\\日本語 €.dat" "$tree\\missing.dat" >"$dir/list"
  batch "--files0-from=$(windows_path "$dir/list")" 2
  [ "$out" = "$tree\\missing.dat: File open error.$cr
2 decoded, 1 not decoded.$cr" ] && [ "$status" = 1 ] || fail "the lines printed"
  expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
keep.txt'
  echo "== a usage error"
  batch --jobs=x 2 "$tree"
  [ "$out" = "dorv_dec_batch: invalid number of jobs: 'x'$cr
Try 'dorv_dec_batch --help' for more information.$cr" ] && [ "$status" = 2 ] ||
    fail "the lines printed"
  expect_tree 'a.dat
B.DAT
sub folder/c & d.dat
keep.txt'
  ;;

*)
  fail "no such check: $check"
  ;;
esac
echo "windows_check.sh $check: passed"
