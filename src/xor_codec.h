// The whole-file XOR codec: picks a key byte for a mode number and rewrites
// a file in place with every byte XORed with it. XOR with a fixed byte is its
// own inverse, so the same call both decodes and encodes.
#ifndef DORV_DEC_XOR_CODEC_H_
#define DORV_DEC_XOR_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "byte_block.h"
#include "file_io.h"
#include "key_table.h"
#include "xor_bytes.h"

enum class DecodeStatus {
  Ok,                   // the file was rewritten
  ReadOpenFailed,       // not opened for reading, or not a regular file
  ReadFailed,           // its size could not be taken or the read fell short
  FileTooLarge,         // 2147483648 bytes or more
  OutOfMemory,          // no buffer of the file's size could be had
  WriteOpenFailed,      // read, but not opened for writing; content unchanged
  WriteFailedRestored,  // a write step failed; original content back in place
  WriteFailedDamaged,   // a write step failed and the original is not back
  FileChanged,          // changed since it was read; nothing written
  Interrupted,          // a termination signal came; content as it was
  InterruptedDamaged,   // a termination signal came; the original is not back
};

// The file's whole content in memory.
struct FileBuffer {
  ByteBlock bytes;
  std::int32_t length = 0;
  FileIdentity identity;  // the file as it was when it was opened for reading
};

// The largest file the codec takes: its length must fit FileBuffer::length.
constexpr std::int64_t kMaxFileLength = INT32_MAX;

// Reads the regular file at |path| whole into |*buffer|, and notes in
// |buffer->identity| which file it was and how it stood when opened. While a
// run of this tool rewrites the file the read waits for it, so it never sees
// half a rewrite; a termination signal during that wait ends the process.
// Returns Ok, or:
//   ReadOpenFailed  when it cannot be opened for reading or is not a regular
//                   file (symbolic links are followed);
//   FileTooLarge    when it holds more than kMaxFileLength bytes;
//   OutOfMemory     when no buffer of its size can be allocated;
//   ReadFailed      when its size cannot be taken or the read delivers fewer
//                   bytes than that size;
//   Interrupted     when a termination signal arrived (nothing was written).
// The file is closed again before the call returns.
DecodeStatus load_whole_file(const std::filesystem::path& path,
                             FileBuffer* buffer);

// Overwrites the existing file at |path| from its start with |buffer|,
// without truncating it and never creating it; the file keeps its inode,
// links, owner and mode bits. The file is locked against other runs of this
// tool (waiting for one that holds it) from the check that it is still the
// one that |buffer->identity| describes until the outcome below is settled;
// the data is on the storage device before Ok is returned.
// Returns Ok, or, with nothing written:
//   WriteOpenFailed      when the file cannot be opened for writing, or no
//                        second descriptor of it can be had;
//   FileChanged          when it is no longer the file, size or modification
//                        time that was read;
//   WriteFailedRestored  when the free space cannot hold the rewrite;
//   Interrupted          when a termination signal came first;
// or, after writing began:
//   WriteFailedRestored  when a write, the flush or the close failed and the
//                        file holds exactly its old content again;
//   WriteFailedDamaged   when one failed and the old content could not be put
//                        back, or another program changed the file after
//                        the rewrite (its change is left alone);
//   Interrupted          when a termination signal came before the outcome
//                        was settled, and the old content is back;
//   InterruptedDamaged   the same, but the old content could not be put back
//                        or another program changed the file after the
//                        rewrite.
// The old content is recovered, if need be, by XORing |buffer| with |key|
// again, so |buffer| must hold the old content XORed with |key|. On a failure
// |buffer| is left holding the old content.
DecodeStatus store_whole_file(const std::filesystem::path& path,
                              FileBuffer* buffer, std::uint8_t key);

// Decodes (or encodes) the file at |path| in place with |key|: loads it,
// XORs it and stores it back. Returns the first status that is not Ok from
// those steps, or Ok when the file was rewritten.
DecodeStatus decode_file_in_place(const std::filesystem::path& path,
                                  std::uint8_t key);

#endif  // DORV_DEC_XOR_CODEC_H_
