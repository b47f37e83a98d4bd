/*
 * Works out how many bytes and files a batch may have under way, then holds its threads to the
 * byte limit. Threads draw numbered tickets under one mutex and wait until theirs is served. Each
 * successful take() needs one give_back() of the same bytes.
 */
#include "memory_budget.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

std::int64_t default_budget(std::int64_t usable) {
  if (usable < 0) return kFallbackBudget;
  std::int64_t budget = usable / 2;
  if constexpr (sizeof(std::size_t) < sizeof(std::int64_t)) {
    const auto quarter =
        static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / 4);
    budget = std::min(budget, quarter);
  }
  return std::max<std::int64_t>(budget, 1);
}

int default_jobs(int processors, std::int64_t budget,
                 const std::vector<std::int64_t>& sizes) {
  std::vector<std::int64_t> largest = sizes;
  const std::size_t wanted = std::min(
      largest.size(), static_cast<std::size_t>(std::max(processors, 1)));
  std::partial_sort(largest.begin(),
                    largest.begin() + static_cast<std::ptrdiff_t>(wanted),
                    largest.end(), std::greater<>());
  int fit = 0;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < wanted; ++i) {
    sum += std::max<std::int64_t>(largest[i], 0);
    // With a budget of 100, four processors and sizes 20, 60 and 30, the sums run 60, 90, 110, so
    // two jobs fit.
    if (sum > budget) break;
    ++fit;
  }
  return std::max(fit, 1);
}

bool MemoryBudget::take(std::int64_t bytes,
                        const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  for (;;) {
    if (given_up_) return false;
    if (ticket == serving_ && (holders_ == 0 || taken_ + bytes <= limit_))
      break;
    // Woken when bytes come back or the turn moves on; the timeout lets a
    // termination signal, which wakes nobody, be seen.
    (void)changed_.wait_for(lock, std::chrono::milliseconds(20));
    if (give_up()) {
      // The abandoned ticket is never served, so |serving_| would stall at it; the flag turns away
      // the requests queued behind.
      given_up_ = true;
      changed_.notify_all();
      return false;
    }
  }
  taken_ += bytes;
  ++holders_;
  ++serving_;
  // The next ticket may fit as well, so its waiter looks again at once.
  changed_.notify_all();
  return true;
}

void MemoryBudget::give_back(std::int64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  taken_ -= bytes;
  --holders_;
  changed_.notify_all();
}
