// The console on Windows: a console shows characters, through the wide API,
// and a program that Explorer starts has a window of its own that closes
// when it ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "file_win32.h"
#include "signals.h"

namespace {

HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

void write_output(const std::string& text) {
  const HANDLE out = standard_handle(STD_OUTPUT_HANDLE);
  if (!is_console(out)) {
    // Text mode: each "\n" goes out as CR LF, as the tool's lines do.
    (void)std::fputs(text.c_str(), stdout);
    (void)std::fflush(stdout);
    return;
  }
  // A console shows characters, not bytes: the names whatever its code page.
  std::wstring wide;
  for (const wchar_t c : wide_of_utf8(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  DWORD written = 0;
  (void)WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr);
}

bool standard_error_is_terminal() {
  return is_console(standard_handle(STD_ERROR_HANDLE));
}

void write_standard_error(const std::string& text) {
  const HANDLE err = standard_handle(STD_ERROR_HANDLE);
  if (text.empty() || !is_console(err)) return;
  const std::wstring wide = wide_of_utf8(text);
  DWORD written = 0;
  (void)WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr);
}

bool console_of_its_own() {
  // A console that this process alone is attached to was made for it: it
  // was started from Explorer, not from a prompt, whose shell shares its
  // console.
  DWORD processes[2] = {};
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  return is_console(standard_handle(STD_INPUT_HANDLE));
}

void wait_for_key() {
  const HANDLE in = standard_handle(STD_INPUT_HANDLE);
  if (!is_console(in)) return;
  // Keys pressed while the batch ran do not count.
  (void)FlushConsoleInputBuffer(in);
  // Ctrl-C is a key like any other here, where the system lets it be one;
  // where it still comes as a console event (held back by the caller), the
  // wait ends at it too, unless one had already stopped the batch, whose
  // lines would then close unread.
  const bool stopped_already = termination_pending();
  DWORD mode = 0;
  const bool moded = GetConsoleMode(in, &mode) &&
                     SetConsoleMode(in, mode & ~DWORD{ENABLE_PROCESSED_INPUT});
  for (;;) {
    if (!stopped_already && termination_pending()) break;
    const DWORD ready = WaitForSingleObject(in, 50);
    if (ready == WAIT_TIMEOUT) continue;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (ready != WAIT_OBJECT_0 || !ReadConsoleInputW(in, &record, 1, &got) ||
        got == 0 ||
        (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown))
      break;
  }
  if (moded) (void)SetConsoleMode(in, mode);
}
