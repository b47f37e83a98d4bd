#include "room_reservations.h"

#include <chrono>
#include <optional>

namespace {

enum class Fit {
  Fits,
  Waits,  // short only of what others hold: it fits once they let go
  Short,  // short where nobody else holds anything
};

}  // namespace

HoldOutcome RoomReservations::hold(const FileHandle& file, RewriteNeed* need,
                                   const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto fit = [this, need] {
    Fit result = Fit::Fits;
    for (int i = 0; i < need->pool_count; ++i) {
      const RewriteNeed::PoolRoom& pool = need->pools[i];
      if (pool.room < 0) continue;  // unknown: bounds nothing
      const auto found = held_.find(pool.pool);
      const std::int64_t held = found != held_.end() ? found->second : 0;
      if (pool.room - held >= need->bytes) continue;
      if (held == 0) return Fit::Short;
      result = Fit::Waits;
    }
    return result;
  };
  // The room is read outside the lock: a statfs may take its time, on a
  // network share above all, and the others need not wait for it.
  const auto measure_again = [&lock, &file, need] {
    lock.unlock();
    measure_rewrite(file, need);
    lock.lock();
  };
  std::uint64_t seen = releases_;
  // The rewrites settled when the file system was last asked to commit; the
  // blocks given back before the batch, by the run just before it say, may
  // not be counted yet either.
  std::optional<std::uint64_t> committed;
  for (;;) {
    const Fit now = fit();
    if (now == Fit::Fits) break;
    if (now == Fit::Short) {
      // A copy-on-write file system counts the blocks that the rewrites
      // settled before gave back only once it commits them: asked again
      // after each that settled since.
      if (committed == releases_) return HoldOutcome::NoRoom;
      committed = releases_;
      lock.unlock();
      commit_freed_room(file);
      lock.lock();
      seen = releases_;
      measure_again();
      continue;
    }
    // Woken when a rewrite lets go; the timeout lets a termination signal,
    // which wakes nobody, be seen.
    (void)changed_.wait_for(lock, std::chrono::milliseconds(20));
    if (give_up()) return HoldOutcome::GaveUp;
    if (releases_ != seen) {
      seen = releases_;
      measure_again();
    }
  }
  for (int i = 0; i < need->pool_count; ++i)
    held_[need->pools[i].pool] += need->bytes;
  return HoldOutcome::Held;
}

void RoomReservations::release(const RewriteNeed& need) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < need.pool_count; ++i) {
    const auto found = held_.find(need.pools[i].pool);
    if (found == held_.end()) continue;
    found->second -= need.bytes;
    if (found->second <= 0) held_.erase(found);
  }
  ++releases_;
  changed_.notify_all();
}
