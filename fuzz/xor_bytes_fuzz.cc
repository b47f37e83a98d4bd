// Holds every XOR kernel against a byte loop over random lengths, keys and
// start offsets, checks that no byte outside the run changes, and that
// applying a kernel twice gives back the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xor_bytes.h"
#include "xor_kernels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t key = data[0];
  const std::size_t offset = data[1] % 64;
  const std::uint8_t* payload = data + 2;
  const std::size_t length = size - 2;

  // Guard bytes on both sides catch writes outside the run.
  std::vector<unsigned char> input(offset + length + 64, 0xA5);
  std::memcpy(input.data() + offset, payload, length);
  std::vector<unsigned char> want = input;
  for (std::size_t i = 0; i < length; ++i)
    want[offset + i] = static_cast<unsigned char>(want[offset + i] ^ key);

  for (const XorKernel& kernel : xor_kernels()) {
    if (!kernel.usable) continue;
    std::vector<unsigned char> got = input;
    kernel.run(got.data() + offset, length, key);
    if (got != want) std::abort();
    kernel.run(got.data() + offset, length, key);
    if (got != input) std::abort();
  }
  std::vector<unsigned char> got = input;
  xor_bytes(got.data() + offset, length, key);
  if (got != want) std::abort();
  return 0;
}
