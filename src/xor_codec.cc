#include "xor_codec.h"

#include <cstring>

#include "file_io.h"
#include "signals.h"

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
// its length. Returns false on an error, a write that stores nothing, or,
// when |stop_on_signal|, a termination signal between two writes; |*written|
// is how far the file was overwritten either way.
bool write_fully(const FileHandle& file, const unsigned char* bytes,
                 std::size_t length, std::size_t* written,
                 bool stop_on_signal) {
  *written = 0;
  while (*written < length) {
    const std::int64_t put = write_at(file, bytes + *written, length - *written,
                                      static_cast<std::int64_t>(*written));
    if (put <= 0) return false;
    *written += static_cast<std::size_t>(put);
    if (stop_on_signal && termination_pending()) return false;
  }
  return true;
}

// Locks |file| for |kind|, waiting while another run of the tool holds it. It
// holds the lock only for its own rewrite and its outcome, so the wait is
// short, but nothing has been written yet: a termination signal during it
// may end the process at once. Goes on without a lock where the file system
// has none.
void lock_waiting(const FileHandle& file, LockKind kind) {
  if (lock_file(file, kind, false) != LockOutcome::Busy) return;
  allow_termination(true);
  (void)lock_file(file, kind, true);
  allow_termination(false);
}

// Returns whether |file| holds exactly |length| bytes equal to |bytes|.
// Compares through a small fixed buffer, so it needs no memory of its own and
// still works when memory has run out.
bool file_holds(const FileHandle& file, const unsigned char* bytes,
                std::size_t length) {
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

// After a rewrite that failed or was interrupted once the first |written|
// bytes were overwritten: puts the old content back through |keeper|, which
// still holds the rewrite's lock, and returns whether the file is known to
// hold exactly that again. |left| is how our own rewrite left the file, or
// nullptr when that could not be told. |buffer| holds the new content XORed
// with |key| and is left holding the old. Termination signals stay held back
// throughout, so a second one cannot cut the restore short.
bool restore_prefix(const std::filesystem::path& path, const FileHandle& keeper,
                    const FileIdentity* left, FileBuffer* buffer,
                    std::uint8_t key, std::size_t written) {
  const auto length = static_cast<std::size_t>(buffer->length);
  xor_bytes(buffer->bytes.get(), length, key);
  if (written != 0) {
    // Other runs of the tool are locked out, but another program may have
    // written the file since our rewrite, or renamed another file over its
    // name: its change is not ours to undo, and our old bytes would mix
    // with it.
    FileIdentity now;
    FileIdentity named;
    if (left == nullptr || !read_identity(keeper, &now) || now != *left ||
        !read_path_identity(path, &named) || !named.same_file(now))
      return false;
    std::size_t restored = 0;
    // What these calls report is not trusted either way (the read-back below
    // decides), except that a restore not known to be on the device is not
    // a restore.
    (void)write_fully(keeper, buffer->bytes.get(), written, &restored, false);
    if (!sync_file(keeper)) return false;
  }
  // Believe nothing but a read-back of the file.
  return file_holds(keeper, buffer->bytes.get(), length);
}

}  // namespace

DecodeStatus load_whole_file(const std::filesystem::path& path,
                             FileBuffer* buffer) {
  FileHandle file;
  if (open_regular_file(path, FileAccess::Read, &file) != OpenOutcome::Opened)
    return DecodeStatus::ReadOpenFailed;
  lock_waiting(file, LockKind::Shared);
  FileIdentity identity;
  if (!read_identity(file, &identity)) return DecodeStatus::ReadFailed;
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
  if (termination_pending()) return DecodeStatus::Interrupted;
  buffer->bytes = std::move(bytes);
  buffer->length = static_cast<std::int32_t>(size);
  buffer->identity = identity;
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
  // Held from the check below until the outcome is settled, so that two runs
  // can never both pass the check for one content: the later one sees the
  // change.
  lock_waiting(file, LockKind::Exclusive);
  if (termination_pending()) return DecodeStatus::Interrupted;
  // A file renamed over the path, written or cut short since the read: our
  // bytes are not its new content, XORed. The name is looked at again now
  // that the lock is held, since a rename while we waited would leave us
  // holding a file that nobody sees any more.
  FileIdentity now;
  FileIdentity named;
  if (!read_identity(file, &now) || now != buffer->identity ||
      !read_path_identity(path, &named) || !named.same_file(now))
    return DecodeStatus::FileChanged;
  // A rewrite that runs out of space part-way can seldom be undone, since
  // putting the old bytes back needs that space too.
  const std::int64_t needed = rewrite_space_needed(file);
  if (needed > 0) {
    const std::int64_t available = free_space(file);
    if (available >= 0 && available < needed)
      return DecodeStatus::WriteFailedRestored;
  }

  // The lock is shared by every descriptor of this open file, so a second
  // one keeps it held after the first is closed: until the outcome is
  // settled, through any restore and its read-back, no other run may read
  // or rewrite a state that may yet be undone. Without it there is nothing
  // to restore through, so nothing is written.
  FileHandle keeper;
  if (!duplicate_file(file, &keeper)) return DecodeStatus::WriteOpenFailed;

  // write_fully() stops at a signal after any write, the last one included,
  // so an interrupted rewrite is not flushed first; one that comes later is
  // seen after the close.
  std::size_t written = 0;
  const bool stored =
      write_fully(file, buffer->bytes.get(), length, &written, true) &&
      sync_file(file);
  FileIdentity left;
  const bool left_known = read_identity(file, &left);
  // On Linux close() can be the first to report a failed delayed write.
  const bool closed = close_file(&file);
  const bool interrupted = termination_pending();
  if (stored && closed && !interrupted) return DecodeStatus::Ok;

  const bool restored = restore_prefix(
      path, keeper, left_known ? &left : nullptr, buffer, key, written);
  if (interrupted) {
    return restored ? DecodeStatus::Interrupted
                    : DecodeStatus::InterruptedDamaged;
  }
  return restored ? DecodeStatus::WriteFailedRestored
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
