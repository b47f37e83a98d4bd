// The whole-file XOR codec: rewrites a file in place with every byte XORed
// with a key byte (key_table.h gives a mode's key). XOR with a fixed byte is
// its own inverse, so the same call both decodes and encodes.
#ifndef DORV_DEC_XOR_CODEC_H_
#define DORV_DEC_XOR_CODEC_H_

#include <cstdint>
#include <filesystem>
#include <functional>

#include "byte_block.h"
#include "decode_status.h"
#include "file_io.h"
#include "rewrite_space.h"

// The file's whole content in memory.
struct FileBuffer {
  ByteBlock bytes;
  std::int32_t length = 0;
  FileIdentity identity;  // the file as it stood just before it was read
};

// The largest file the codec takes: its length must fit FileBuffer::length.
constexpr std::int64_t kMaxFileLength = INT32_MAX;

// Reads the whole of the open regular |file| into |*buffer|, and notes in
// |buffer->identity| which file it is and how it stood before the read.
// Returns Ok, or:
//   FileTooLarge  when it holds more than kMaxFileLength bytes;
//   OutOfMemory   when no buffer of its size can be allocated;
//   ReadFailed    when its size cannot be taken or the read delivers fewer
//                 bytes than that size;
//   Interrupted   when a termination signal is held back (see signals.h).
// Nothing is written; |file| stays open.
DecodeStatus load_whole_file(const FileHandle& file, FileBuffer* buffer);

// Overwrites |*file|, open for update and locked exclusively, from its start
// with |buffer|, without truncating it; the file keeps its inode, links,
// owner and mode bits. |path| is the name it was opened by. The data is on
// the storage device before Ok is returned, and every step, a restore and
// its read-back included, goes through |*file|, which is closed last.
// Returns Ok, or, with nothing written:
//   FileChanged           when |path| no longer names that file, or its
//                         size, modification or change time differs from
//                         |buffer->identity|;
//   WriteFailedUnchanged  when the free space or a quota cannot hold the
//                         rewrite (see rewrite_space.h);
//   Interrupted           when a termination signal came first;
// or, after writing began:
//   WriteFailedUnchanged  when a write, the flush or the close failed and
//                         the file holds exactly its old content again;
//   WriteFailedDamaged    when one failed and the old content could not be
//                         put back, or the file no longer held what the
//                         rewrite left (another program's change is left
//                         alone);
//   Interrupted           when a termination signal came before the outcome
//                         was settled, and the old content is back;
//   InterruptedDamaged    the same, but the old content could not be put
//                         back or another program had changed the file.
// The old content is recovered, if need be, by XORing |buffer| with |key|
// again, so |buffer| must hold the old content XORed with |key|.
DecodeStatus store_whole_file(const std::filesystem::path& path,
                              FileHandle* file, FileBuffer* buffer,
                              std::uint8_t key);

// Decodes (or encodes) the file at |path| in place with |key|. The file is
// opened once for update and locked exclusively before it is read, waiting
// while another run of this tool holds it, so runs take their turns whatever
// times the file system keeps; termination signals are held back from the
// lock on (see signals.h). It is then loaded, XORed and stored back through
// that one descriptor. A file that cannot be opened for update is opened
// for reading instead, with a shared lock, and read, so that it ends with
// the read's failure or with WriteOpenFailed; nothing is written to it.
// Returns the first status that is not Ok from those steps, or:
//   ReadOpenFailed   when it cannot be opened for reading or is not a regular
//                    file (symbolic links are followed);
//   WriteOpenFailed  when it can be read but not opened for update, or when
//                    waiting for another run's lock failed;
//   Ok               when the file was rewritten.
DecodeStatus decode_file_in_place(const std::filesystem::path& path,
                                  std::uint8_t key);

// One file for a batch to decode: where it is, which file it must be, and
// how its waits end.
struct DecodeRequest {
  FilePlace place;
  // The file that a walk found there, or none: whichever file is there.
  bool check_file = false;
  FileId file;
  // Whether a wait for another holder's lock, or for another program's
  // lease to be broken, ends at once on a termination signal even while the
  // signals are held back (see signals.h): a batch may hold them across
  // files, after a file left damaged, or for the whole batch.
  bool breakable_waits = false;
  // Asked once the file is open for update, locked and known to be the
  // file expected, before anything is read: with the open file and how it
  // stands now. Returns Ok to go on, or the status the decode ends with,
  // nothing read or written. Empty: always go on. A batch uses it to decode
  // each file once and to size its buffer from what is read.
  std::function<DecodeStatus(const FileHandle& file,
                             const FileIdentity& identity)>
      admit;
  // Asked just before the first write, where the rewrite needs new blocks,
  // with what it needs (see measure_rewrite()): returns Ok once the room is
  // held for this file, the room read again into |need| where that moved;
  // or the status the decode ends with, nothing written
  // (WriteFailedUnchanged where the room will not be had). Empty: the room
  // measured must hold the rewrite (fits_alone()). A batch uses it to share
  // the room among the files it rewrites at once, some of which may hold
  // room now that they give back when they are done.
  std::function<DecodeStatus(const FileHandle& file, RewriteNeed* need)>
      hold_room;
};

// decode_file_in_place() for |request|. With |request.check_file|, the file
// opened must be that file, compared on the open descriptor before anything
// is read. Returns what decode_file_in_place() returns, or, with nothing
// written:
//   FileChanged  when the file at |request.place| is not |request.file|,
//                or a link or a way out of the place's folder now stands
//                on its name's way;
//   Interrupted  when a breakable wait ended at a termination signal.
DecodeStatus decode_file_in_place(const DecodeRequest& request,
                                  std::uint8_t key);

#endif  // DORV_DEC_XOR_CODEC_H_
