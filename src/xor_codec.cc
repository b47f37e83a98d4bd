#include "xor_codec.h"

#include <cstring>

#include "file_io.h"

namespace {

// Reads exactly |length| bytes of |file| from |offset| on into |bytes|, in as
// few requests as the system allows. Returns false on an error or when the
// file ends first.
bool read_fully(const FileHandle& file, unsigned char* bytes,
                std::size_t length, std::size_t offset = 0) {
  std::size_t done = 0;
  while (done < length) {
    const std::int64_t got = read_at(file, bytes + done, length - done,
                                     static_cast<std::int64_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Writes |length| bytes from the start of |file| on, without ever changing
// its length. Returns false on an error or a write that stores nothing;
// |*written| is how far the file was overwritten either way.
bool write_fully(const FileHandle& file, const unsigned char* bytes,
                 std::size_t length, std::size_t* written) {
  *written = 0;
  while (*written < length) {
    const std::int64_t put = write_at(file, bytes + *written, length - *written,
                                      static_cast<std::int64_t>(*written));
    if (put <= 0) return false;
    *written += static_cast<std::size_t>(put);
  }
  return true;
}

// Returns whether the file at |path| holds exactly |length| bytes equal to
// |bytes|. Compares through a small fixed buffer, so it needs no memory of
// its own and still works when memory has run out.
bool file_holds(const std::filesystem::path& path, const unsigned char* bytes,
                std::size_t length) {
  FileHandle file;
  if (open_regular_file(path, FileAccess::Read, &file) != OpenOutcome::Opened)
    return false;
  if (file_size(file) != static_cast<std::int64_t>(length)) return false;
  unsigned char chunk[64 * 1024];
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want =
        length - done < sizeof chunk ? length - done : sizeof chunk;
    if (!read_fully(file, chunk, want, done)) return false;
    if (std::memcmp(chunk, bytes + done, want) != 0) return false;
    done += want;
  }
  return true;
}

}  // namespace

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

DecodeStatus load_whole_file(const std::filesystem::path& path,
                             FileBuffer* buffer) {
  FileHandle file;
  if (open_regular_file(path, FileAccess::Read, &file) != OpenOutcome::Opened)
    return DecodeStatus::ReadOpenFailed;
  const std::int64_t size = file_size(file);
  if (size < 0) return DecodeStatus::ReadFailed;
  // Refused before any memory is asked for, so a huge file costs nothing.
  if (size > kMaxFileLength) return DecodeStatus::FileTooLarge;
  const auto length = static_cast<std::size_t>(size);
  ByteBlock bytes = allocate_byte_block(length);
  if (length != 0 && !bytes) return DecodeStatus::OutOfMemory;
  if (!read_fully(file, bytes.get(), length)) return DecodeStatus::ReadFailed;
  // The content is in memory, so a failing close of a descriptor that was
  // only read from cannot cost any data.
  close_file(&file);
  buffer->bytes = std::move(bytes);
  buffer->length = static_cast<std::int32_t>(size);
  return DecodeStatus::Ok;
}

DecodeStatus store_whole_file(const std::filesystem::path& path,
                              FileBuffer* buffer, std::uint8_t key) {
  const auto length = static_cast<std::size_t>(buffer->length);
  FileHandle file;
  // Opened for update, never created or truncated: until the first write
  // succeeds the file still holds all of its old content, and the rewrite
  // keeps its inode, links, owner and mode bits.
  if (open_regular_file(path, FileAccess::Update, &file) != OpenOutcome::Opened)
    return DecodeStatus::WriteOpenFailed;
  std::size_t written = 0;
  const bool wrote = write_fully(file, buffer->bytes.get(), length, &written);
  // On Linux close() can be the first to report a failed delayed write.
  const bool closed = close_file(&file);
  if (wrote && closed) return DecodeStatus::Ok;

  // Something failed part-way: only the first |written| bytes can have
  // changed. Put them back, then believe nothing but a read-back of the file:
  // that read-back, not what the restoring calls report, decides the outcome.
  xor_bytes(buffer->bytes.get(), length, key);
  if (written != 0) {
    FileHandle again;
    if (open_regular_file(path, FileAccess::Update, &again) ==
        OpenOutcome::Opened) {
      std::size_t restored = 0;
      write_fully(again, buffer->bytes.get(), written, &restored);
      close_file(&again);
    }
  }
  return file_holds(path, buffer->bytes.get(), length)
             ? DecodeStatus::WriteFailedRestored
             : DecodeStatus::WriteFailedDamaged;
}

DecodeStatus decode_file_in_place(const std::filesystem::path& path,
                                  std::uint8_t key) {
  FileBuffer buffer;
  const DecodeStatus loaded = load_whole_file(path, &buffer);
  if (loaded != DecodeStatus::Ok) return loaded;
  xor_bytes(buffer.bytes.get(), static_cast<std::size_t>(buffer.length), key);
  return store_whole_file(path, &buffer, key);
}
