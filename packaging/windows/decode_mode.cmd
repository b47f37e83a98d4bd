@echo off
rem decode mode @MODE@.cmd: drop files and folders onto it in Explorer.
rem It runs dorv_dec.exe from its own folder with mode @MODE@ on every file
rem dropped and on every file in a dropped folder and the folders below it,
rem prints a line for each file that was not decoded and a count of both,
rem and waits for a key where its window would close with the lines unread.
rem Exit status: 0 if every file was decoded, 1 otherwise.
rem
rem Every value is used through percent expansion with delayed expansion
rem off, always in quotes or with "^" and "&" escaped, so no character of
rem a name is taken as syntax. (No percent sign in these comments: cmd
rem expands them in a rem line too.)
setlocal EnableExtensions DisableDelayedExpansion
set "mode=@MODE@"
set "self=%~0"
set "here=%~dp0"
set "tool=%~dp0dorv_dec.exe"
set "code=1"
set "codepage="

rem The names as the caller quoted them (a prompt, another batch file).
set "list="
:collect_arguments
set "arg=%~1"
if not defined arg goto arguments_collected
set "list=%list%|%arg%"
shift
goto collect_arguments
:arguments_collected
if defined list set "list=%list:~1%"

rem Started on its own, as Explorer starts it, this file's cmd has the
rem command line
rem   C:\Windows\system32\cmd.exe /c ""this file" names..."
rem Explorer quotes only the names with spaces, so in the arguments cmd has
rem split "C:\Data\R&D.dat" at the "&" (and runs the rest as a command once
rem this file ends), dropped a "^" and expanded a variable named between two
rem percent signs: the names are read from CMDCMDLINE instead. Its quotes
rem become "*", which no name holds, so that every step below works on text
rem without quotes.
set "own_window="
rem (Wine's cmd has no CMDCMDLINE, and there an undefined variable's
rem substring is the text "~0,1".)
set "first=%CMDCMDLINE:~0,1%"
set "first=%first:"=*%"
set "first=%first:~0,1%"
if "%first%"=="~" goto names_read
set "line=%CMDCMDLINE:"=*%"
set "rest=%line:***=%"
set "names=%rest:** =%"
if not "%self%* %names%"=="%rest%" goto names_read
set "own_window=1"
set "list="
rem A command line that was cut short (too many names) ends elsewhere.
if not "%names:~-1%"=="*" goto names_cut_short
set "names=%names:~0,-1%"
rem A name is the text up to the next space, or, after a quote, up to the
rem next quote.
:next_word
if not defined names goto names_split
if "%names:~0,1%"==" " (
  set "names=%names:~1%"
  goto next_word
)
set "word="
set "after="
if "%names:~0,1%"=="*" goto quoted_word
for /f "eol=| tokens=1* delims= " %%a in ("%names%") do (
  set "word=%%a"
  set "after=%%b"
)
goto take_word
:quoted_word
set "names=%names:~1%"
if "%names:**=%"=="%names%" goto names_cut_short
if "%names:~0,1%"=="*" (
  set "names=%names:~1%"
  goto next_word
)
for /f "eol=| tokens=1* delims=*" %%a in ("%names%") do (
  set "word=%%a"
  set "after=%%b"
)
:take_word
if not defined word goto names_split
set "list=%list%|%word%"
set "names=%after%"
goto next_word
:names_split
if defined list set "list=%list:~1%"
:names_read

rem Every name goes to the tool as UTF-16 whatever the code page; UTF-8
rem keeps the names exact in the lines printed to a file or a pipe. The
rem console gets its own code page back at the end.
for /f "tokens=2 delims=:" %%c in ('chcp') do set "codepage=%%c"
if defined codepage set "codepage=%codepage: =%"
if defined codepage set "codepage=%codepage:.=%"
if defined codepage chcp 65001 >nul 2>&1

if defined list goto have_names
echo Drop files or folders onto this file to decode them with mode %mode%.
goto finish
:have_names
if exist "%tool%" goto have_tool
set "line=dorv_dec.exe is not in the folder of this file, %here%"
call :print_line
goto finish
:have_tool
set "work="
for /l %%n in (1,1,20) do if not defined work call :make_work_folder
if defined work goto have_work_folder
set "line=No folder for the tool's messages can be made in %TEMP%"
call :print_line
goto finish
:have_work_folder
set "out=%work%\output.txt"
set /a "decoded=0, failed=0"

set /a "names_left=8192"
:next_name
if not defined list goto all_done
rem A command line holds fewer names than this; a list that does not
rem shrink ends here.
set /a "names_left-=1"
if %names_left% lss 0 goto all_done
for /f "eol=| tokens=1* delims=|" %%a in ("%list%") do (
  set "name=%%a"
  set "list=%%b"
)
if exist "%name%\*" goto folder
set "file=%name%"
call :decode_file
goto next_name
:folder
for /r "%name%" %%f in (*) do (
  set "file=%%f"
  call :decode_file
)
goto next_name

:all_done
rmdir /s /q "%work%" 2>nul
echo %decoded% decoded, %failed% not decoded.
if %failed% equ 0 set "code=0"
goto finish

:names_cut_short
echo The names dropped are more than one command line holds: drop fewer,
echo or the folder that holds them.

:finish
if defined codepage chcp %codepage% >nul 2>&1
if not defined own_window exit /b %code%
rem Explorer's window closes when this file ends: wait for a key there, but
rem only where a key can come. timeout.exe refuses to run when its input is
rem not a console (redirected, a pipe, closed), just where a wait is wrong.
"%SystemRoot%\System32\timeout.exe" /t 0 >nul 2>&1
if not errorlevel 1 pause
rem Not exit /b, which would let cmd run what followed an "&" of a name.
exit %code%

rem Decodes the file named in file, counting it in decoded or failed; prints a line for it
rem if it was not decoded.
:decode_file
set "msg="
for %%g in ("%file%") do (
  set "folder=%%~dpg"
  set "base=%%~nxg"
)
rem The tool and the drop targets in their own folder are left alone: a drop
rem target rewritten while cmd reads it would run garbage.
if /i not "%folder%"=="%here%" goto run_tool
for %%k in ("dorv_dec.exe" "decode mode 1.cmd" "decode mode 2.cmd" "decode mode 3.cmd") do (
  if /i "%base%"=="%%~k" set "msg=Left alone: the tool and its drop targets are not decoded."
)
if defined msg goto not_decoded
:run_tool
"%tool%" "%file%" %mode% >"%out%"
set "status=%errorlevel%"
if not "%status%"=="0" goto read_message
set /a "decoded+=1"
exit /b 0
:read_message
rem The tool's message is the line after its banner.
pushd "%work%"
for /f "skip=1 delims=" %%m in (output.txt) do if not defined msg set "msg=%%m"
popd
if not defined msg set "msg=Exit status %status%."
:not_decoded
set /a "failed+=1"
set "line=%file%: %msg%"
call :print_line
exit /b 0

rem Prints line; echo takes the rest of its line as it stands, so "^" and
rem "&" are escaped first.
:print_line
set "line=%line:^=^^%"
set "line=%line:&=^&%"
echo %line%
exit /b 0

:make_work_folder
set "try=%TEMP%\dorv_dec_drop_%RANDOM%_%RANDOM%"
if exist "%try%" exit /b 0
mkdir "%try%" 2>nul
if exist "%try%\" set "work=%try%"
exit /b 0
