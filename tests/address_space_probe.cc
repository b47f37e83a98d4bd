// Tells whether an address-space limit takes effect on a program linked as
// the tool is: run under the limit, it asks for more memory than the limit
// allows and touches every page. An emulator that maps a program's memory
// its own way may not honour the limit, or may not start under it at all;
// either way a test that relies on the limit cannot fail there.
//   address_space_probe BYTES
// Returns 10 when the memory was had (the limit did not take effect), 11 when
// it was refused (the limit holds), 12 when even a page was refused; any
// other status means the probe did not run.
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(argv[1], &end, 10);
  if (*end != '\0' || bytes == 0) return 2;
  void* page = std::malloc(4096);
  if (page == nullptr) return 12;
  std::free(page);
  const auto size = static_cast<std::size_t>(bytes);
  void* block = std::malloc(size);
  if (block == nullptr) return 11;
  std::memset(block, 1, size);
  // Read back through a volatile pointer: an allocation nothing reads could
  // be left out by the compiler (clang does), and the probe would always
  // report the memory as had.
  const volatile char* touched = static_cast<char*>(block);
  const bool kept = touched[size - 1] == 1;
  std::free(block);
  return kept ? 10 : 2;
}
