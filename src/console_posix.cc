// The console on POSIX systems: standard output, and no window to keep open.
#include <unistd.h>

#include <cstdio>

#include "console.h"

void write_output(const std::string& text) {
  (void)std::fputs(text.c_str(), stdout);
  (void)std::fflush(stdout);
}

bool output_is_console() { return ::isatty(STDOUT_FILENO) == 1; }

bool console_of_its_own() { return false; }

void wait_for_key() {}
