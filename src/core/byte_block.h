// One heap block of bytes, owned and released by a unique_ptr.
#ifndef DORV_DEC_BYTE_BLOCK_H_
#define DORV_DEC_BYTE_BLOCK_H_

#include <cstddef>
#include <memory>

struct ByteBlockDeleter {
  std::size_t mapped_size = 0;  // nonzero when the block was mapped directly
  void operator()(unsigned char* bytes) const;
};

using ByteBlock = std::unique_ptr<unsigned char[], ByteBlockDeleter>;

// Returns a block of at least |size| bytes (contents unspecified), or an
// empty ByteBlock when the memory cannot be had. A size of 0 gives an empty
// ByteBlock too; callers tell the cases apart by the size they asked for.
ByteBlock allocate_byte_block(std::size_t size);

#endif  // DORV_DEC_BYTE_BLOCK_H_
