#include "key_table.h"

std::uint8_t key_for_mode(std::int32_t mode) {
  switch (mode) {
    case 1:
      return 0x3C;
    case 2:
      return 0xC6;
    case 3:
      return 0x71;
    default:
      return 0x9E;
  }
}
