// The XOR pass over the buffer. The plain byte loop runs at a fraction of
// memory speed, so x86 gets vector kernels: SSE2 and AVX2, each chosen at run
// time where the processor has it (every x86-64 processor has SSE2, a 32-bit
// x86 one need not), so that one portable binary runs everywhere and fast
// where it can. 64-bit ARM gets a NEON kernel, which needs no check: NEON is
// part of that architecture. A WebAssembly build made with SIMD128 (the
// browser page's) gets a kernel of its own: a module either has those
// instructions or fails to load, so there is nothing to check at run time
// either. Other processors take a word-at-a-time loop that compilers
// vectorise well.
#include <cstdint>
#include <cstring>

#include "xor_bytes.h"
#include "xor_kernels.h"

#if (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define DORV_DEC_X86_VECTORS 1
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#define DORV_DEC_NEON 1
#include <arm_neon.h>
#elif defined(__wasm_simd128__)
#define DORV_DEC_WASM_SIMD 1
#include <wasm_simd128.h>
#endif

namespace {

void xor_words(unsigned char* bytes, std::size_t length, std::uint8_t key) {
  const std::uint64_t wide_key = 0x0101010101010101ULL * key;
  for (; length >= 8; length -= 8, bytes += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    word ^= wide_key;
    std::memcpy(bytes, &word, 8);
  }
  xor_bytes_reference(bytes, length, key);
}

#ifdef DORV_DEC_X86_VECTORS

// Both vector kernels first step byte by byte up to an aligned address, so that
// no vector load or store straddles two cache lines, then go 4 vectors at a
// time, then one, and finish the tail byte by byte. The head and tail are
// under one vector long.

__attribute__((target("sse2"))) void xor_sse2(unsigned char* bytes,
                                              std::size_t length,
                                              std::uint8_t key) {
  const std::size_t misalign = reinterpret_cast<std::uintptr_t>(bytes) & 15U;
  std::size_t head = misalign == 0 ? 0 : 16 - misalign;
  if (head > length) head = length;
  xor_bytes_reference(bytes, head, key);
  bytes += head;
  length -= head;
  const __m128i k = _mm_set1_epi8(static_cast<char>(key));
  for (; length >= 64; length -= 64, bytes += 64) {
    auto* v = reinterpret_cast<__m128i*>(bytes);
    const __m128i a = _mm_xor_si128(_mm_load_si128(v + 0), k);
    const __m128i b = _mm_xor_si128(_mm_load_si128(v + 1), k);
    const __m128i c = _mm_xor_si128(_mm_load_si128(v + 2), k);
    const __m128i d = _mm_xor_si128(_mm_load_si128(v + 3), k);
    _mm_store_si128(v + 0, a);
    _mm_store_si128(v + 1, b);
    _mm_store_si128(v + 2, c);
    _mm_store_si128(v + 3, d);
  }
  for (; length >= 16; length -= 16, bytes += 16) {
    auto* v = reinterpret_cast<__m128i*>(bytes);
    _mm_store_si128(v, _mm_xor_si128(_mm_load_si128(v), k));
  }
  xor_bytes_reference(bytes, length, key);
}

__attribute__((target("avx2"))) void xor_avx2(unsigned char* bytes,
                                              std::size_t length,
                                              std::uint8_t key) {
  const std::size_t misalign = reinterpret_cast<std::uintptr_t>(bytes) & 31U;
  std::size_t head = misalign == 0 ? 0 : 32 - misalign;
  if (head > length) head = length;
  xor_bytes_reference(bytes, head, key);
  bytes += head;
  length -= head;
  const __m256i k = _mm256_set1_epi8(static_cast<char>(key));
  for (; length >= 128; length -= 128, bytes += 128) {
    auto* v = reinterpret_cast<__m256i*>(bytes);
    const __m256i a = _mm256_xor_si256(_mm256_load_si256(v + 0), k);
    const __m256i b = _mm256_xor_si256(_mm256_load_si256(v + 1), k);
    const __m256i c = _mm256_xor_si256(_mm256_load_si256(v + 2), k);
    const __m256i d = _mm256_xor_si256(_mm256_load_si256(v + 3), k);
    _mm256_store_si256(v + 0, a);
    _mm256_store_si256(v + 1, b);
    _mm256_store_si256(v + 2, c);
    _mm256_store_si256(v + 3, d);
  }
  for (; length >= 32; length -= 32, bytes += 32) {
    auto* v = reinterpret_cast<__m256i*>(bytes);
    _mm256_store_si256(v, _mm256_xor_si256(_mm256_load_si256(v), k));
  }
  // Leaving the upper vector state dirty would slow later SSE code.
  _mm256_zeroupper();
  xor_bytes_reference(bytes, length, key);
}

struct X86Features {
  bool sse2 = false;
  bool avx2 = false;
};

// What the processor has, and for AVX2 whether the system saves its
// registers. The compiler's own check would link in a constructor that asks
// the processor about every feature with a dozen CPUID instructions at each
// start, decode or not; in a virtual machine each of them traps to the
// hypervisor, about 20 us in all, 3% of a run on a small file. Three are
// enough.
__attribute__((target("xsave"))) X86Features x86_features() {
  X86Features found;
  // 0 also where a 32-bit processor has no CPUID at all.
  const auto top = static_cast<unsigned>(__get_cpuid_max(0, nullptr));
  if (top < 1) return found;
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  __cpuid(1, a, b, c, d);
  found.sse2 = (d & bit_SSE2) != 0;
  // The system must save and restore the upper halves of the registers.
  if (top < 7 || (c & bit_OSXSAVE) == 0 || (_xgetbv(0) & 6) != 6) return found;
  __cpuid_count(7, 0, a, b, c, d);
  found.avx2 = (b & bit_AVX2) != 0;
  return found;
}

#endif  // DORV_DEC_X86_VECTORS

#ifdef DORV_DEC_NEON

// Four vectors at a time, then one, then the tail byte by byte. NEON loads
// and stores take any address, so there is no aligning head.
void xor_neon(unsigned char* bytes, std::size_t length, std::uint8_t key) {
  const uint8x16_t k = vdupq_n_u8(key);
  for (; length >= 64; length -= 64, bytes += 64) {
    const uint8x16_t a = veorq_u8(vld1q_u8(bytes + 0), k);
    const uint8x16_t b = veorq_u8(vld1q_u8(bytes + 16), k);
    const uint8x16_t c = veorq_u8(vld1q_u8(bytes + 32), k);
    const uint8x16_t d = veorq_u8(vld1q_u8(bytes + 48), k);
    vst1q_u8(bytes + 0, a);
    vst1q_u8(bytes + 16, b);
    vst1q_u8(bytes + 32, c);
    vst1q_u8(bytes + 48, d);
  }
  for (; length >= 16; length -= 16, bytes += 16)
    vst1q_u8(bytes, veorq_u8(vld1q_u8(bytes), k));
  xor_bytes_reference(bytes, length, key);
}

#endif  // DORV_DEC_NEON

#ifdef DORV_DEC_WASM_SIMD

// As on NEON: WebAssembly's vector loads and stores take any address, and
// a module's memory is plain memory with no cache-line cost worth an
// aligning head, so four vectors at a time, then one, then the tail.
void xor_simd128(unsigned char* bytes, std::size_t length, std::uint8_t key) {
  const v128_t k = wasm_u8x16_splat(key);
  for (; length >= 64; length -= 64, bytes += 64) {
    const v128_t a = wasm_v128_xor(wasm_v128_load(bytes + 0), k);
    const v128_t b = wasm_v128_xor(wasm_v128_load(bytes + 16), k);
    const v128_t c = wasm_v128_xor(wasm_v128_load(bytes + 32), k);
    const v128_t d = wasm_v128_xor(wasm_v128_load(bytes + 48), k);
    wasm_v128_store(bytes + 0, a);
    wasm_v128_store(bytes + 16, b);
    wasm_v128_store(bytes + 32, c);
    wasm_v128_store(bytes + 48, d);
  }
  for (; length >= 16; length -= 16, bytes += 16)
    wasm_v128_store(bytes, wasm_v128_xor(wasm_v128_load(bytes), k));
  xor_bytes_reference(bytes, length, key);
}

#endif  // DORV_DEC_WASM_SIMD

const XorKernel* all_kernels(std::size_t* count) {
#ifdef DORV_DEC_X86_VECTORS
  static const X86Features features = x86_features();
  static const XorKernel kernels[] = {
      {"words", xor_words, true},
      {"sse2", xor_sse2, features.sse2},
      {"avx2", xor_avx2, features.avx2},
  };
#elif defined(DORV_DEC_NEON)
  static const XorKernel kernels[] = {
      {"words", xor_words, true},
      {"neon", xor_neon, true},
  };
#elif defined(DORV_DEC_WASM_SIMD)
  static const XorKernel kernels[] = {
      {"words", xor_words, true},
      {"simd128", xor_simd128, true},
  };
#else
  static const XorKernel kernels[] = {{"words", xor_words, true}};
#endif
  *count = sizeof kernels / sizeof kernels[0];
  return kernels;
}

XorKernel::Run choose_kernel() {
  std::size_t count = 0;
  const XorKernel* kernels = all_kernels(&count);
  for (std::size_t i = count; i-- > 0;)
    if (kernels[i].usable) return kernels[i].run;
  return xor_words;
}

}  // namespace

void xor_bytes_reference(unsigned char* bytes, std::size_t length,
                         std::uint8_t key) {
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(bytes[i] ^ key);
}

void xor_bytes(unsigned char* bytes, std::size_t length, std::uint8_t key) {
  static const XorKernel::Run kernel = choose_kernel();
  kernel(bytes, length, key);
}

std::span<const XorKernel> xor_kernels() {
  std::size_t count = 0;
  const XorKernel* kernels = all_kernels(&count);
  return {kernels, count};
}
