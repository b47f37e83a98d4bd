#include "byte_block.h"

#include <cstdint>
#include <cstdlib>

#ifdef __linux__
#include <sys/mman.h>
#endif

#ifdef __linux__

namespace {

// A fresh buffer is filled by the kernel one page fault at a time. With
// 4 KiB pages a 1 GiB file costs a quarter of a million faults, more time
// than the XOR itself; a block aligned to 2 MiB and advised for huge pages
// takes 512. Each 4 KiB fault costs about as much as zeroing 64 KiB, so one
// 2 MiB page (one fault, 2 MiB zeroed) already wins from about 128 KiB on;
// smaller buffers come from malloc, which zeroes only what they use.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapThreshold = std::size_t{128} << 10;

void* map_anonymous(std::size_t size) {
  void* const raw = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

#endif  // __linux__

void ByteBlockDeleter::operator()(unsigned char* bytes) const {
#ifdef __linux__
  if (mapped_size != 0) {
    ::munmap(bytes, mapped_size);
    return;
  }
#endif
  std::free(bytes);
}

ByteBlock allocate_byte_block(std::size_t size) {
  if (size == 0) return ByteBlock();
#ifdef __linux__
  if (size >= kMapThreshold) {
    std::size_t mapped = 0;
    unsigned char* block = map_huge_page_block(size, &mapped);
    return ByteBlock(block, ByteBlockDeleter{mapped});
  }
#endif
  return ByteBlock(static_cast<unsigned char*>(std::malloc(size)),
                   ByteBlockDeleter{});
}
