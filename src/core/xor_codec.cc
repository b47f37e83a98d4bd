#include "xor_codec.h"

#include <cstring>

#include "file_io.h"
#include "rewrite_space.h"
#include "signals.h"
#include "xor_bytes.h"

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

// How far a rewrite reached: the bytes the system reported written, and the
// end of the range it was given. A write that fails may still have changed
// some of what it was given (NFS can report ENOSPC or EDQUOT after copying),
// so everything up to |given| may differ from the old content.
struct Reach {
  std::size_t written = 0;
  std::size_t given = 0;
};

// Writes |length| bytes from the start of |file| on, without ever changing
// its length. Returns false on an error, a write that stores nothing, or,
// when |stop_on_signal|, a termination signal between two writes (one that
// comes during the last write is for the caller to see); |*reach| tells how
// far the file may have been overwritten either way.
bool write_fully(const FileHandle& file, const unsigned char* bytes,
                 std::size_t length, Reach* reach, bool stop_on_signal) {
  *reach = Reach{};
  while (reach->written < length) {
    const std::size_t want = length - reach->written;
    const std::size_t asked = want < kMaxIoChunk ? want : kMaxIoChunk;
    reach->given = reach->written + asked;
    const std::int64_t put =
        write_at(file, bytes + reach->written, asked,
                 static_cast<std::int64_t>(reach->written));
    if (put <= 0) return false;
    reach->written += static_cast<std::size_t>(put);
    reach->given = reach->written;
    if (stop_on_signal && reach->written < length && termination_pending())
      return false;
  }
  return true;
}

enum class Wait {
  Done,         // the lock is held, or the file is open
  Failed,       // the wait itself failed, or the open did
  Interrupted,  // a breakable wait ended at a termination signal
};

// Locks |file| for |kind|, waiting while another run of the tool holds it.
// Nothing has been written. Unless |breakable|, termination signals are not
// held back yet, so one ends the process during the wait; a breakable wait
// asks again in steps, and ends at a held-back signal too. Returns Done
// when the lock is held, or when the file system has no locks at all (the
// run then goes on without); Failed when the wait itself failed (ENOLCK,
// EDEADLK), since going on would mean going on unlocked beside a run that
// holds the lock.
Wait lock_waiting(const FileHandle& file, LockKind kind, bool breakable) {
  LockOutcome outcome = lock_file(file, kind, false);
  if (breakable) {
    while (outcome == LockOutcome::Busy) {
      if (termination_pending_after_a_pause()) return Wait::Interrupted;
      outcome = lock_file(file, kind, false);
    }
  } else if (outcome == LockOutcome::Busy) {
    outcome = lock_file(file, kind, true);
    return outcome == LockOutcome::Locked ? Wait::Done : Wait::Failed;
  }
  return Wait::Done;
}

// The same as the outcome of a decode: Ok once the lock is held, else
// WriteOpenFailed for a wait that failed, or Interrupted.
DecodeStatus lock_for_decode(const FileHandle& file, LockKind kind,
                             bool breakable) {
  switch (lock_waiting(file, kind, breakable)) {
    case Wait::Done:
      return DecodeStatus::Ok;
    case Wait::Failed:
      return DecodeStatus::WriteOpenFailed;
    case Wait::Interrupted:
      return DecodeStatus::Interrupted;
  }
  return DecodeStatus::WriteOpenFailed;
}

// Opens the file at |place| for |access| (see open_regular_file()), waiting
// for another program's lease to be broken; a breakable wait asks again in
// steps, and ends at a held-back termination signal too. Returns the
// open's outcome, with |*interrupted| set when such a signal ended it.
OpenOutcome open_waiting(const FilePlace& place, FileAccess access,
                         bool breakable, FileHandle* file, bool* interrupted) {
  *interrupted = false;
  OpenOutcome outcome = open_regular_file(place, access, !breakable, file);
  while (outcome == OpenOutcome::Busy) {
    if (termination_pending_after_a_pause()) {
      *interrupted = true;
      return outcome;
    }
    outcome = open_regular_file(place, access, false, file);
  }
  return outcome;
}

// Whether |place| still names the open |file|. A rename over the name leaves
// us holding a file that nobody sees any more.
bool place_names(const FilePlace& place, const FileHandle& file,
                 FileIdentity* now) {
  FileIdentity named;
  return read_identity(file, now) && read_place_identity(place, &named) &&
         named.same_file(*now);
}

// Returns whether |file| holds exactly |length| bytes that are, byte for
// byte: |rewrite| below |reach.written|; |rewrite| or it XORed with |key|
// from there up to |reach.given|; and |rewrite| XORed with |key| (the old
// content) above. With a zero |reach| that is the old content alone, and
// with a zero |key| too, |rewrite| itself.
// Compares through a small fixed buffer, so it needs no memory of its own and
// still works when memory has run out.
bool file_holds(const FileHandle& file, const unsigned char* rewrite,
                std::size_t length, std::uint8_t key, const Reach& reach) {
  if (file_size(file) != static_cast<std::int64_t>(length)) return false;
  unsigned char chunk[64 * 1024];
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want =
        length - done < sizeof chunk ? length - done : sizeof chunk;
    if (!read_fully(file, chunk, want, done)) return false;
    const std::size_t end = done + want;
    for (std::size_t at = done; at < end; ++at) {
      const unsigned char got = chunk[at - done];
      const unsigned char ours = rewrite[at];
      const auto old = static_cast<unsigned char>(ours ^ key);
      const bool expected = at < reach.written ? got == ours
                            : at < reach.given ? got == ours || got == old
                                               : got == old;
      if (!expected) return false;
    }
    done = end;
  }
  return true;
}

// After a rewrite that failed or was interrupted once it had reached
// |reach|: puts the old content back through |file|, which still holds the
// lock, and returns whether the file is known to hold exactly that again.
// |buffer| holds the rewrite, XORed with |key| from the old content, and is
// left holding the old content. Termination signals stay held back
// throughout, so a second one cannot cut the restore short.
bool restore_old_content(const FilePlace& place, const FileHandle& file,
                         FileBuffer* buffer, std::uint8_t key,
                         const Reach& reach) {
  const auto length = static_cast<std::size_t>(buffer->length);
  unsigned char* bytes = buffer->bytes.get();
  if (reach.given != 0) {
    // Other runs of the tool are locked out, but another program may have
    // written the file since our rewrite, or renamed another file over its
    // name. Its change is not ours to undo, and our old bytes would mix with
    // it; times cannot tell (a file system may keep coarse ones, or none,
    // and our own writes move them), so the bytes themselves are compared.
    FileIdentity now;
    if (!place_names(place, file, &now) ||
        !file_holds(file, bytes, length, key, reach))
      return false;
  }
  xor_bytes(bytes, length, key);  // the old content from here on
  if (reach.given != 0) {
    Reach restored;
    // What these calls report is not trusted either way (the read-back below
    // decides), except that a restore not known to be on the device is not
    // a restore.
    (void)write_fully(file, bytes, reach.given, &restored, false);
    if (!sync_file(file)) return false;
  }
  // Believe nothing but a read-back of the file.
  return file_holds(file, bytes, length, 0, Reach{});
}

// Closes |*file|, the last step of a store that wrote. A close can be the
// first to report a failed delayed write (NFS, for one), and once it has
// failed there is no descriptor left to act through: the file is read once
// more by name, and |outcome| stands only if that is still the file that
// was read and it holds exactly |buffer|, which is what |outcome| says it
// holds (the rewrite, or the old content put back). A breakable wait for
// that open that a signal ends leaves it unknown, so not settled.
DecodeStatus close_settled(const FilePlace& place, bool breakable,
                           FileHandle* file, DecodeStatus outcome,
                           const FileBuffer& buffer) {
  if (close_file(file)) return outcome;
  FileHandle check;
  FileIdentity now;
  bool interrupted = false;
  const bool holds =
      open_waiting(place, FileAccess::Read, breakable, &check, &interrupted) ==
          OpenOutcome::Opened &&
      read_identity(check, &now) && now.same_file(buffer.identity) &&
      file_holds(check, buffer.bytes.get(),
                 static_cast<std::size_t>(buffer.length), 0, Reach{});
  if (holds) return outcome;
  return outcome == DecodeStatus::Interrupted
             ? DecodeStatus::InterruptedDamaged
             : DecodeStatus::WriteFailedDamaged;
}

// The status for a file whose open did not come to Opened.
DecodeStatus open_failure(OpenOutcome outcome, bool interrupted) {
  if (interrupted) return DecodeStatus::Interrupted;
  return outcome == OpenOutcome::NotBelow ? DecodeStatus::FileChanged
                                          : DecodeStatus::ReadOpenFailed;
}

// Whether the open |file| is the one |request| expects.
bool is_expected(const DecodeRequest& request, const FileHandle& file) {
  if (!request.check_file) return true;
  FileIdentity identity;
  return read_identity(file, &identity) && identity.id == request.file;
}

// The outcome for a file that cannot be opened for update: what reading it
// gives, as a run that could write it would have met first, else
// WriteOpenFailed. Nothing is at stake, so termination signals end the run
// at once, unless they are held back and the waits are breakable.
DecodeStatus read_only_outcome(const DecodeRequest& request) {
  FileHandle file;
  bool interrupted = false;
  const OpenOutcome opened =
      open_waiting(request.place, FileAccess::Read, request.breakable_waits,
                   &file, &interrupted);
  if (opened != OpenOutcome::Opened) return open_failure(opened, interrupted);
  if (!is_expected(request, file)) return DecodeStatus::FileChanged;
  // Waits while a run rewrites the file, so the read never sees half of it.
  if (const DecodeStatus locked =
          lock_for_decode(file, LockKind::Shared, request.breakable_waits);
      locked != DecodeStatus::Ok)
    return locked;
  FileBuffer buffer;
  const DecodeStatus loaded = load_whole_file(file, &buffer);
  return loaded != DecodeStatus::Ok ? loaded : DecodeStatus::WriteOpenFailed;
}

}  // namespace

namespace {

// load_whole_file() for |file|, which stood as |identity| says just before:
// its size is that one, not asked again.
DecodeStatus load_as_found(const FileHandle& file, const FileIdentity& identity,
                           FileBuffer* buffer) {
  const std::int64_t size = identity.size;
  if (size < 0) return DecodeStatus::ReadFailed;
  // Refused before any memory is asked for, so a huge file costs nothing.
  if (size > kMaxFileLength) return DecodeStatus::FileTooLarge;
  const auto length = static_cast<std::size_t>(size);
  ByteBlock bytes = allocate_byte_block(length);
  if (length != 0 && !bytes) return DecodeStatus::OutOfMemory;
  if (!read_fully(file, bytes.get(), length)) return DecodeStatus::ReadFailed;
  buffer->bytes = std::move(bytes);
  buffer->length = static_cast<std::int32_t>(size);
  buffer->identity = identity;
  return DecodeStatus::Ok;
}

}  // namespace

DecodeStatus load_whole_file(const FileHandle& file, FileBuffer* buffer) {
  FileIdentity identity;
  if (!read_identity(file, &identity)) return DecodeStatus::ReadFailed;
  const DecodeStatus loaded = load_as_found(file, identity, buffer);
  if (loaded == DecodeStatus::Ok && termination_pending())
    return DecodeStatus::Interrupted;
  return loaded;
}

namespace {

// Makes sure that the room the rewrite of |file| needs is there before the
// first write, shared through |hold_room| where that is set, and takes the
// blocks the system can take ahead. Returns Ok, or the status the store ends
// with, nothing written.
DecodeStatus ready_room(
    const FileHandle& file,
    const std::function<DecodeStatus(const FileHandle&, RewriteNeed*)>&
        hold_room) {
  RewriteNeed need;
  measure_rewrite(file, &need);
  if (need.bytes == 0) return DecodeStatus::Ok;
  if (hold_room) {
    // What others rewrite meanwhile may have taken room that they give
    // back once they are done: theirs to say whether this file fits.
    if (const DecodeStatus held = hold_room(file, &need);
        held != DecodeStatus::Ok)
      return held;
  } else if (!fits_alone(need)) {
    // The blocks that a rewrite just before gave back may not be counted
    // yet, on a copy-on-write file system, until it commits them.
    commit_freed_room(file);
    measure_rewrite(file, &need);
    if (!fits_alone(need)) return DecodeStatus::WriteFailedUnchanged;
  }
  // Taken only now that the room is this file's: blocks taken for a file
  // that is then refused would be lost to the others.
  return take_room_for_rewrite(file, need) == RoomOutcome::Ready
             ? DecodeStatus::Ok
             : DecodeStatus::WriteFailedUnchanged;
}

// store_whole_file() for the file at |place|; see there. |breakable| as for
// DecodeRequest::breakable_waits.
DecodeStatus store_at(const DecodeRequest& request, FileHandle* file,
                      FileBuffer* buffer, std::uint8_t key) {
  const FilePlace& place = request.place;
  const bool breakable = request.breakable_waits;
  const auto length = static_cast<std::size_t>(buffer->length);
  // Another program may have renamed a file over the path, or written or cut
  // short this one, since the read: our bytes are not its new content,
  // XORed. The change time catches an edit that put the modification time
  // back.
  FileIdentity now;
  if (!place_names(place, *file, &now) || now != buffer->identity)
    return DecodeStatus::FileChanged;
  // A rewrite that runs out of space or quota part-way can seldom be undone,
  // since putting the old bytes back needs that room too.
  if (const DecodeStatus room = ready_room(*file, request.hold_room);
      room != DecodeStatus::Ok)
    return room;
  if (termination_pending()) return DecodeStatus::Interrupted;

  // write_fully() stops at a signal between two writes, so an interrupted
  // rewrite of a large file is not flushed first; one that comes during the
  // last write or the flush is seen just after it, and the flushed rewrite
  // is undone all the same. A signal before the read was over is seen just
  // above.
  Reach reach;
  const bool stored =
      write_fully(*file, buffer->bytes.get(), length, &reach, true) &&
      sync_file(*file);
  const bool interrupted = termination_pending();
  if (stored && !interrupted) {
    return close_settled(place, breakable, file, DecodeStatus::Ok, *buffer);
  }
  if (!restore_old_content(place, *file, buffer, key, reach)) {
    return interrupted ? DecodeStatus::InterruptedDamaged
                       : DecodeStatus::WriteFailedDamaged;
  }
  return close_settled(place, breakable, file,
                       interrupted ? DecodeStatus::Interrupted
                                   : DecodeStatus::WriteFailedUnchanged,
                       *buffer);
}

}  // namespace

DecodeStatus store_whole_file(const std::filesystem::path& path,
                              FileHandle* file, FileBuffer* buffer,
                              std::uint8_t key) {
  DecodeRequest request;
  request.place.name = path;
  return store_at(request, file, buffer, key);
}

DecodeStatus decode_file_in_place(const DecodeRequest& request,
                                  std::uint8_t key) {
  FileHandle file;
  bool interrupted = false;
  // Opened for update, never created or truncated: until the first write
  // succeeds the file still holds all of its old content.
  const OpenOutcome opened =
      open_waiting(request.place, FileAccess::Update, request.breakable_waits,
                   &file, &interrupted);
  switch (opened) {
    case OpenOutcome::Opened:
      break;
    case OpenOutcome::Failed:
      return read_only_outcome(request);
    case OpenOutcome::NotRegular:
    case OpenOutcome::Busy:
    case OpenOutcome::NotBelow:
      return open_failure(opened, interrupted);
  }
  // One lock from before the read to the settled outcome: a run that comes
  // meanwhile waits, then reads what this one left. The one descriptor
  // keeps it, where closing any other would drop it (NFS) or be refused its
  // I/O (CIFS).
  if (const DecodeStatus locked =
          lock_for_decode(file, LockKind::Exclusive, request.breakable_waits);
      locked != DecodeStatus::Ok)
    return locked;
  hold_termination_signals();
  // How the file stands once no other run can change it, read once for
  // everything that asks before the read. Before anything is read, a file
  // that took the planned one's place since it was found is not to be
  // touched, whatever it holds; only its lock was taken, which holds off
  // nobody but runs of this tool and ends with the close.
  FileIdentity identity;
  if (!read_identity(file, &identity)) return DecodeStatus::ReadFailed;
  if (request.check_file && identity.id != request.file)
    return DecodeStatus::FileChanged;
  if (request.admit) {
    if (const DecodeStatus admitted = request.admit(file, identity);
        admitted != DecodeStatus::Ok)
      return admitted;
  }
  FileBuffer buffer;
  const DecodeStatus loaded = load_as_found(file, identity, &buffer);
  if (loaded != DecodeStatus::Ok) return loaded;
  xor_bytes(buffer.bytes.get(), static_cast<std::size_t>(buffer.length), key);
  return store_at(request, &file, &buffer, key);
}

DecodeStatus decode_file_in_place(const std::filesystem::path& path,
                                  std::uint8_t key) {
  DecodeRequest request;
  request.place.name = path;
  return decode_file_in_place(request, key);
}
