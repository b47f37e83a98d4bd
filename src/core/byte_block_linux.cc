// Buffers on Linux: small ones from malloc, larger ones mapped directly,
// with their pages handed over at once or as huge pages.
#include "byte_block.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace {

// A fresh buffer is filled by the kernel one page at a time, and how it gets
// its pages costs more than the read and the XOR for most files. Measured
// on a virtual x86-64 machine, side by side in whole runs:
// - a 4 KiB page taken by a fault costs about 2.3 us, mostly the trap itself;
// - the same page handed over in the mapping call (MAP_POPULATE) costs less
//   than 2 us, but the extra mapping and unmapping calls cost more than the
//   faults they save below about 96 KiB, where malloc serves better;
// - a 2 MiB huge page takes a single fault but is zeroed whole, and clearing
//   2 MiB also evicts the caches; it wins from about 384 KiB on, and by far
//   for large files (512 faults for 1 GiB instead of a quarter of a million).
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPopulateThreshold = std::size_t{96} << 10;
constexpr std::size_t kHugePageThreshold = std::size_t{384} << 10;

void* map_anonymous(std::size_t size, int extra_flags = 0) {
  void* const raw = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  return raw == MAP_FAILED ? nullptr : raw;
}

bool huge_page_aligned(const void* address) {
  return (reinterpret_cast<std::uintptr_t>(address) & (kHugePage - 1)) == 0;
}

unsigned char* map_huge_page_block(std::size_t size, std::size_t* mapped) {
  const std::size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
  if (rounded < size || rounded + kHugePage < rounded) return nullptr;
  // Linux places a mapping of whole huge pages on a huge-page boundary by
  // itself since 6.7; a run costs a system call or two fewer than trimming
  // a larger reservation, which older kernels still need.
  auto* block = static_cast<unsigned char*>(map_anonymous(rounded));
  if (block != nullptr && !huge_page_aligned(block)) {
    ::munmap(block, rounded);
    auto* const base =
        static_cast<unsigned char*>(map_anonymous(rounded + kHugePage));
    if (base == nullptr) return nullptr;
    // Keep only the aligned middle of the reservation.
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head =
        (kHugePage - (start & (kHugePage - 1))) & (kHugePage - 1);
    const std::size_t tail = kHugePage - head;
    block = base + head;
    if (head != 0) ::munmap(base, head);
    if (tail != 0) ::munmap(block + rounded, tail);
  }
  if (block == nullptr) return nullptr;
  // Only advice: a kernel without transparent huge pages ignores it.
  ::madvise(block, rounded, MADV_HUGEPAGE);
  *mapped = rounded;
  return block;
}

}  // namespace

void ByteBlockDeleter::operator()(unsigned char* bytes) const {
  if (mapped_size != 0) {
    ::munmap(bytes, mapped_size);
    return;
  }
  std::free(bytes);
}

ByteBlock allocate_byte_block(std::size_t size) {
  if (size == 0) return ByteBlock();
  if (size >= kHugePageThreshold) {
    std::size_t mapped = 0;
    unsigned char* block = map_huge_page_block(size, &mapped);
    return ByteBlock(block, ByteBlockDeleter{mapped});
  }
  if (size >= kPopulateThreshold) {
    auto* const block =
        static_cast<unsigned char*>(map_anonymous(size, MAP_POPULATE));
    return ByteBlock(block, ByteBlockDeleter{block != nullptr ? size : 0});
  }
  return ByteBlock(static_cast<unsigned char*>(std::malloc(size)),
                   ByteBlockDeleter{});
}
