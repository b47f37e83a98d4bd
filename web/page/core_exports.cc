// What the browser page calls in the tool's core, under plain C names. The
// page holds no key table, mode reading or XOR of its own, nor the tool's
// message lines: these functions are the only way it gets them, from the
// very sources the tool is built from. The module links no C library: the
// core needs none.
#include <cstddef>
#include <cstdint>
#include <span>

#include "decode_outcome.h"
#include "decode_status.h"
#include "key_table.h"
#include "mode_number.h"
#include "xor_bytes.h"
#include "xor_kernels.h"

// Where the linker puts the start of the free memory above the stack and
// the data.
extern "C" unsigned char __heap_base;

namespace {

constexpr std::size_t kPageSize = 65536;

}  // namespace

extern "C" {

// The tool's message line for each outcome the page can meet, NUL-terminated
// and ending in "\n" as the tool prints it; each export is named after the
// page's word for the outcome. The page never damages a file (the browser
// puts a decoded file in place whole or not at all) and has no signal to
// end it, so it meets no other status.
__attribute__((export_name("message_open"))) const char* message_open() {
  return message_for(DecodeStatus::ReadOpenFailed);
}
__attribute__((export_name("message_read"))) const char* message_read() {
  return message_for(DecodeStatus::ReadFailed);
}
__attribute__((export_name("message_too_large"))) const char*
message_too_large() {
  return message_for(DecodeStatus::FileTooLarge);
}
__attribute__((export_name("message_memory"))) const char* message_memory() {
  return message_for(DecodeStatus::OutOfMemory);
}
__attribute__((export_name("message_write_open"))) const char*
message_write_open() {
  return message_for(DecodeStatus::WriteOpenFailed);
}
__attribute__((export_name("message_write"))) const char* message_write() {
  return message_for(DecodeStatus::WriteFailedUnchanged);
}
__attribute__((export_name("message_changed"))) const char* message_changed() {
  return message_for(DecodeStatus::FileChanged);
}

// Returns the mode number that the NUL-terminated text at |text| starts
// with, read as the command line reads it.
__attribute__((export_name("mode_number"))) std::int32_t mode_number(
    const char* text) {
  return parse_mode_number(text);
}

// Returns the key byte that |mode| selects.
__attribute__((export_name("key_for_mode"))) std::uint32_t mode_key(
    std::int32_t mode) {
  return key_for_mode(mode);
}

// XORs |length| bytes at |bytes| with |key| with the fastest kernel.
__attribute__((export_name("xor_bytes"))) void xor_run(unsigned char* bytes,
                                                       std::size_t length,
                                                       std::uint32_t key) {
  xor_bytes(bytes, length, static_cast<std::uint8_t>(key));
}

// The same on the byte-by-byte reference loop.
__attribute__((export_name("xor_bytes_reference"))) void xor_reference_run(
    unsigned char* bytes, std::size_t length, std::uint32_t key) {
  xor_bytes_reference(bytes, length, static_cast<std::uint8_t>(key));
}

// Returns how many XOR kernels the module carries.
__attribute__((export_name("xor_kernel_count"))) std::size_t
xor_kernel_count() {
  return xor_kernels().size();
}

// Returns the NUL-terminated name of kernel |index|, or 0 past the last.
__attribute__((export_name("xor_kernel_name"))) const char* xor_kernel_name(
    std::size_t index) {
  const std::span<const XorKernel> kernels = xor_kernels();
  return index < kernels.size() ? kernels[index].name : nullptr;
}

// XORs |length| bytes at |bytes| with |key| with kernel |index|; does nothing
// past the last kernel.
__attribute__((export_name("xor_kernel_run"))) void xor_kernel_run(
    std::size_t index, unsigned char* bytes, std::size_t length,
    std::uint32_t key) {
  const std::span<const XorKernel> kernels = xor_kernels();
  if (index < kernels.size())
    kernels[index].run(bytes, length, static_cast<std::uint8_t>(key));
}

// Returns the address of a scratch area of at least |size| bytes, growing
// the memory as needed, or 0 when it cannot grow that far. There is one
// area, reused by every call: the page keeps one chunk (or one mode text)
// in it at a time. Growing replaces the memory's buffer, so views on it
// must be made again after each call.
__attribute__((export_name("scratch"))) unsigned char* scratch(
    std::size_t size) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__heap_base);
  const std::size_t have = __builtin_wasm_memory_size(0) * kPageSize;
  if (size > SIZE_MAX - base) return nullptr;
  if (base + size > have) {
    const std::size_t pages = (base + size - have + kPageSize - 1) / kPageSize;
    if (__builtin_wasm_memory_grow(0, pages) == SIZE_MAX) return nullptr;
  }
  return &__heap_base;
}

}  // extern "C"
