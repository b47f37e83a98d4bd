// The console on Windows: a console shows characters, through the wide API,
// and a program that Explorer starts has a window of its own that closes
// when it ends.
#include <windows.h>

#include <cstdio>
#include <string>

#include "console.h"

namespace {

HANDLE standard_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

std::wstring wide_of(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (length > 0)
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), wide.data(),
                              length);
  return wide;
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
  for (const wchar_t c : wide_of(text)) {
    if (c == L'\n') wide += L'\r';
    wide += c;
  }
  DWORD written = 0;
  (void)WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr);
}

bool output_is_console() {
  return is_console(standard_handle(STD_OUTPUT_HANDLE));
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
  for (;;) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) return;
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
  }
}
