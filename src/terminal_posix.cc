// Standard error on POSIX systems: a descriptor, written with write(2) so
// that nothing is buffered behind the line of progress.
#include <unistd.h>

#include <cerrno>

#include "terminal.h"

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void write_standard_error(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put =
        ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}
