// The names of a list on Windows: UTF-8, turned into the wide names the
// system takes. A byte that is not UTF-8 becomes U+FFFD, which names no
// file that was meant.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "file_win32.h"
#include "name_list.h"

bool read_whole_list(const std::filesystem::path& list, std::string* bytes) {
  const bool standard_input = list == "-";
  std::FILE* file = nullptr;
  if (standard_input) {
    // Binary, so that CR LF comes through as it is.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    file = stdin;
  } else {
    file = _wfopen(list.c_str(), L"rb");
  }
  if (file == nullptr) return false;
  char chunk[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes->append(chunk, got);
    if (got < sizeof chunk) break;
  }
  const bool read_to_end = std::ferror(file) == 0;
  if (!standard_input) (void)std::fclose(file);
  return read_to_end;
}

std::filesystem::path name_of_list_bytes(std::string_view bytes) {
  return std::filesystem::path(wide_of_utf8(bytes));
}
