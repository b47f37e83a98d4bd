// Prints, for each argument, the mode number the tool reads from it and the
// key byte that mode selects, as "mode key" in decimal, one line each: what
// the page's tests hold the WebAssembly build of the same code against.
#include <cstdio>

#include "key_table.h"
#include "mode_number.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::int32_t mode = parse_mode_number(argv[i]);
    std::printf("%d %u\n", static_cast<int>(mode),
                static_cast<unsigned>(key_for_mode(mode)));
  }
  return 0;
}
