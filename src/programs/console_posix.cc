// The console on POSIX systems: standard output through stdio, standard
// error through write(2) so that nothing is buffered behind the line of
// progress, and no window to keep open.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console.h"

void write_output(const std::string& text) {
  (void)std::fputs(text.c_str(), stdout);
  (void)std::fflush(stdout);
}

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

bool console_of_its_own() { return false; }

void wait_for_key() {}
