// The XOR itself: every kernel the processor may take against the
// byte-by-byte reference, at every length and alignment that matters.
#include "xor_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "xor_kernels.h"

namespace {

TEST(XorBytes, EveryKernelMatchesTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 random(20111816);
  // The largest offset and length, 63 and 512, reach byte 575 of 576, so at least one byte is left
  // past the end to show an overrun.
  std::vector<unsigned char> original(512 + 64);
  for (unsigned char& b : original) b = static_cast<unsigned char>(random());
  int kernels_run = 0;
  for (const XorKernel& kernel : xor_kernels()) {
    if (!kernel.usable) continue;
    ++kernels_run;
    for (const int key_value : {0x3C, 0xC6, 0x71, 0x9E, 0xFF, 0x01}) {
      const auto key = static_cast<std::uint8_t>(key_value);
      for (std::size_t offset = 0; offset < 64; ++offset) {
        // Length 0 is included: a kernel must then leave the buffer untouched. Both copies start
        // afresh from |original|, so one case cannot affect the next.
        for (std::size_t length = 0; length <= 512; ++length) {
          std::vector<unsigned char> got = original;
          std::vector<unsigned char> want = original;
          kernel.run(got.data() + offset, length, key);
          xor_bytes_reference(want.data() + offset, length, key);
          // Comparing the whole vector also catches writes past either end.
          ASSERT_EQ(got, want) << kernel.name << " key " << int{key}
                               << " offset " << offset << " length " << length;
        }
      }
    }
  }
  // Without this the test would pass having compared nothing if every kernel were skipped as
  // unusable.
  EXPECT_GE(kernels_run, 1);
}

TEST(XorBytes, DispatchedKernelIsItsOwnInverseOnALargeBuffer) {
  std::vector<unsigned char> bytes(3 * 1024 * 1024 + 77);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::vector<unsigned char> original = bytes;
  // Starting at byte 1 shifts the data off the buffer's own alignment, and byte 0 must stay as it
  // was. Byte 1 holds 131 + 7 = 138, or 0x8A, which becomes 0x4C.
  xor_bytes(bytes.data() + 1, bytes.size() - 1, 0xC6);
  EXPECT_EQ(bytes[0], original[0]);
  EXPECT_EQ(bytes[1], original[1] ^ 0xC6);
  EXPECT_EQ(bytes.back(), original.back() ^ 0xC6);
  // The same key over the same range cancels the first pass, so the whole buffer must match again.
  xor_bytes(bytes.data() + 1, bytes.size() - 1, 0xC6);
  EXPECT_EQ(bytes, original);
}

}  // namespace
