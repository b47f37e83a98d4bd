// Whether the file system that holds a file has room to rewrite all of it in
// place, judged before the first write, and the room made ready where the
// system can. A rewrite that runs out of space or quota part-way can seldom
// be undone, since putting the old bytes back needs that room too, so a
// rewrite is begun only where it is known to fit or nothing can tell.
//
// What a rewrite needs depends on how the file system treats a block that is
// overwritten, and only file systems known to overwrite in place are trusted
// to: rewrite_space_posix.cc and rewrite_space_win32.cc each hold their
// platform's table of them. Everywhere else every block may be written anew,
// as copy-on-write systems do, and the file's whole size is needed, plus
// rewrite_margin() for the metadata that comes with new blocks.
#ifndef DORV_DEC_REWRITE_SPACE_H_
#define DORV_DEC_REWRITE_SPACE_H_

#include <cstdint>

#include "file_io.h"

// What a rewrite that writes |bytes| of new blocks may need beyond them: the
// records of the new blocks (block pointers, extent and checksum records, a
// reservation for the worst case of them) and the rounding of the blocks
// written. On XFS a rewrite of a reflinked copy needed up to 0.42% more than
// its size (100,000,000 bytes: 414 KiB more; 500,000,000 bytes: 752 KiB),
// and unsharing it 128 KiB at a time up to 192 KiB more; btrfs needed 4 KiB
// more than the size, and a btrfs qgroup 21 KiB more. The share is about
// twice the largest share measured, and the fixed part holds what the
// unsharing of a small file took.
constexpr std::int64_t rewrite_margin(std::int64_t bytes) {
  return std::int64_t{256} * 1024 + bytes / 128;
}

enum class RoomOutcome {
  Ready,   // the rewrite fits, as far as the system can tell: go on
  NoRoom,  // too little free space or quota: write nothing, the content is
           // as it was
};

// Judges whether rewriting every byte of the open |file| in place fits the
// free space that this process may use and the quotas that the new blocks
// would be charged to (Linux: the user, group and project quotas of the
// file's owner, group and project, and the limits of the btrfs qgroup of
// its subvolume, each where it can be read). Where the rewrite needs new
// blocks for blocks that the file shares with another (a reflinked copy, a
// snapshot) or for its holes, and the system can give them before any byte
// changes (Linux's FALLOC_FL_UNSHARE_RANGE, as on XFS), they are taken now,
// so the rewrite itself needs none. Returns Ready, or NoRoom when the room
// is short, or taking it failed for want of space or quota (ENOSPC,
// EDQUOT); then no byte of the file has changed, though blocks already
// taken stay the file's. The file's times may move either way.
RoomOutcome make_room_for_rewrite(const FileHandle& file);

#endif  // DORV_DEC_REWRITE_SPACE_H_
