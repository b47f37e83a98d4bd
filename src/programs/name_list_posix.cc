// The names of a list on POSIX systems: bytes, as the system names files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "name_list.h"

bool read_whole_list(const std::filesystem::path& list, std::string* bytes) {
  const bool standard_input = list == "-";
  const int fd = standard_input ? STDIN_FILENO
                                : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read_to_end = false;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      read_to_end = true;
      break;
    }
    bytes->append(chunk, static_cast<std::size_t>(got));
  }
  if (!standard_input) (void)::close(fd);
  return read_to_end;
}

std::filesystem::path name_of_list_bytes(std::string_view bytes) {
  return std::filesystem::path(std::string(bytes));
}
