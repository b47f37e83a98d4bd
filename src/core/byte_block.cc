// Buffers where the system is not known to do better than malloc.
#include <cstdlib>

#include "byte_block.h"

void ByteBlockDeleter::operator()(unsigned char* bytes) const {
  std::free(bytes);
}

ByteBlock allocate_byte_block(std::size_t size) {
  if (size == 0) return ByteBlock();
  return ByteBlock(static_cast<unsigned char*>(std::malloc(size)),
                   ByteBlockDeleter{});
}
