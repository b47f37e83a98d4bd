// The room that the files of a batch rewrite at once share. Each rewrite is
// judged against the free space and the quotas it draws on (see
// rewrite_space.h), but files rewritten side by side draw on the same ones:
// each may fit alone while together they do not, and a rewrite that runs out
// of room part-way can seldom be undone. So a rewrite starts only once what
// it needs fits beside what the rewrites under way hold in the same pools.
#ifndef DORV_DEC_ROOM_RESERVATIONS_H_
#define DORV_DEC_ROOM_RESERVATIONS_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "file_io.h"
#include "rewrite_space.h"

enum class HoldOutcome {
  Held,    // the room is the caller's until it lets go
  NoRoom,  // it does not fit even with nothing else held where it draws
  GaveUp,  // the caller's |give_up| said so
};

class RoomReservations {
 public:
  // Waits until |*need|, measured on the open |file|, fits the room of each
  // of its pools less what the rewrites under way hold there, and holds it.
  // Each time one of them lets go, |file| is measured again into |*need|,
  // since what it wrote has moved the room. Returns Held; NoRoom when it does
  // not fit while nothing else is held in the pools it is short of, after the
  // file system was asked to count what the rewrites settled so far, and
  // those before the batch, gave up
  // (see commit_freed_room()); GaveUp, holding nothing, once |give_up| returns
  // true: it is asked every few milliseconds while the call waits.
  HoldOutcome hold(const FileHandle& file, RewriteNeed* need,
                   const std::function<bool()>& give_up);

  // Lets go of what hold() held for |need|.
  void release(const RewriteNeed& need);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<RoomPool, std::int64_t> held_;  // the bytes held in each pool
  std::uint64_t releases_ = 0;             // how many let go so far
};

#endif  // DORV_DEC_ROOM_RESERVATIONS_H_
