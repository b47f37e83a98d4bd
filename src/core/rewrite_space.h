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

// One store of room that a rewrite draws on: the free space of a file
// system, or one quota or qgroup on it. Rewrites of files that draw on one
// pool share its room, whichever of their names or subvolumes reach them.
struct RoomPool {
  std::uint32_t kind = 0;   // free space, or which quota (platform's own)
  std::uint64_t where = 0;  // the file system
  std::uint64_t which = 0;  // the quota's owner, the qgroup; 0 for free space

  auto operator<=>(const RoomPool&) const = default;
};

// What a rewrite needs before its first write, as measure_rewrite() finds
// it.
struct RewriteNeed {
  // The bytes the rewrite needs of the room of every pool below (new blocks
  // and, where blocks are written anew, rewrite_margin()); 0 when it needs
  // no new block at all.
  std::int64_t bytes = 0;
  // Each pool it draws on, and the room there as it was read; a room of -1
  // is not known, and bounds nothing.
  struct PoolRoom {
    RoomPool pool;
    std::int64_t room = -1;
  };
  static constexpr int kMostPools = 5;
  PoolRoom pools[kMostPools];
  int pool_count = 0;
  // How the blocks are taken before the first write (take_room_for_rewrite()),
  // in the platform's own terms; 0 for not at all.
  int taking = 0;
};

// Returns whether |need| fits the room of each of its pools, with nothing
// else drawing on them.
inline bool fits_alone(const RewriteNeed& need) {
  for (int i = 0; i < need.pool_count; ++i) {
    const std::int64_t room = need.pools[i].room;
    if (room >= 0 && room < need.bytes) return false;
  }
  return true;
}

// Measures what rewriting every byte of the open |file| in place needs of
// the free space that this process may use and of the quotas that the new
// blocks would be charged to (Linux: the user, group and project quotas of
// the file's owner, group and project, and the limits of the btrfs qgroup
// of its subvolume, each where it can be read), into |*need|. Changes
// nothing.
void measure_rewrite(const FileHandle& file, RewriteNeed* need);

// Where the rewrite measured in |need| needs new blocks for blocks that the
// file shares with another (a reflinked copy, a snapshot) or for its holes,
// and the system can give them before any byte changes (Linux's
// FALLOC_FL_UNSHARE_RANGE, as on XFS), takes them now, so the rewrite itself
// needs none. Returns Ready, or NoRoom when taking them failed for want of
// space or quota (ENOSPC, EDQUOT); then no byte of the file has changed,
// though blocks already taken stay the file's. The file's times may move
// either way. Call it only once the room is known to be there.
RoomOutcome take_room_for_rewrite(const FileHandle& file,
                                  const RewriteNeed& need);

// Asks the file system of the open |file| to finish freeing the blocks that
// finished rewrites gave up, as a copy-on-write system does only when it
// commits, so that the free space read next counts them. Does nothing where
// the system frees them at once or cannot be asked.
void commit_freed_room(const FileHandle& file);

#endif  // DORV_DEC_REWRITE_SPACE_H_
