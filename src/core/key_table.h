// The key byte each mode number selects. Kept apart from the file code so
// that every front end (the tool, the browser page) uses this one table.
#ifndef DORV_DEC_KEY_TABLE_H_
#define DORV_DEC_KEY_TABLE_H_

#include <cstdint>

// Returns the key byte for |mode|: 0x3C, 0xC6 and 0x71 for modes 1, 2 and 3,
// and 0x9E for every other value.
std::uint8_t key_for_mode(std::int32_t mode);

#endif  // DORV_DEC_KEY_TABLE_H_
