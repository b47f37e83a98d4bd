// Standard error on Windows: on a console, the characters themselves, as
// WriteConsoleW takes them whatever the console's code page.
#include <windows.h>

#include "terminal.h"

namespace {

HANDLE standard_error() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
}

}  // namespace

bool standard_error_is_terminal() {
  DWORD mode = 0;
  const HANDLE handle = standard_error();
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void write_standard_error(const std::string& text) {
  if (text.empty() || !standard_error_is_terminal()) return;
  const int length = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  (void)MultiByteToWideChar(CP_UTF8, 0, text.data(),
                            static_cast<int>(text.size()), wide.data(), length);
  DWORD written = 0;
  (void)WriteConsoleW(standard_error(), wide.data(),
                      static_cast<DWORD>(wide.size()), &written, nullptr);
}
