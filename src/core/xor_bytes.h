// The XOR pass over a run of bytes, on its own: it touches nothing but the
// bytes it is given, so the tool and the browser page share it unchanged.
#ifndef DORV_DEC_XOR_BYTES_H_
#define DORV_DEC_XOR_BYTES_H_

#include <cstddef>
#include <cstdint>

// XORs each of the |length| bytes at |bytes| with |key|, in place. Any
// alignment and any length (including 0) are fine.
void xor_bytes(unsigned char* bytes, std::size_t length, std::uint8_t key);

// The same, always on the plain one-byte-at-a-time path; the reference that
// the faster paths are tested against.
void xor_bytes_reference(unsigned char* bytes, std::size_t length,
                         std::uint8_t key);

#endif  // DORV_DEC_XOR_BYTES_H_
