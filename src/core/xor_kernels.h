// Every implementation of xor_bytes() that this build carries, so that tests
// can hold each against the byte-by-byte reference and benchmarks can
// compare them. xor_bytes() itself picks the fastest usable one.
#ifndef DORV_DEC_XOR_KERNELS_H_
#define DORV_DEC_XOR_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <span>

struct XorKernel {
  using Run = void (*)(unsigned char* bytes, std::size_t length,
                       std::uint8_t key);
  const char* name;
  Run run;
  bool usable;  // false when this processor lacks the instructions
};

// Returns the kernels, plainest first.
std::span<const XorKernel> xor_kernels();

#endif  // DORV_DEC_XOR_KERNELS_H_
