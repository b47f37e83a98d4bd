// How much memory a batch keeps in flight: each file under way holds a
// buffer of its whole size, so the files decoded at once are those whose
// sizes fit a budget together.
#ifndef DORV_DEC_MEMORY_BUDGET_H_
#define DORV_DEC_MEMORY_BUDGET_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// The budget when the system tells nothing of its memory.
constexpr std::int64_t kFallbackBudget = std::int64_t{1} << 30;

// Returns the default budget for |usable| bytes of usable memory (see
// usable_memory()): half of it, leaving the rest to the system and the
// other programs; on a 32-bit system at most a quarter of the address
// space, which must also hold the program. kFallbackBudget for -1.
std::int64_t default_budget(std::int64_t usable);

// Returns the default number of files decoded at once: |processors|,
// lowered to the number of the largest of |sizes| that fit |budget|
// together, and to the number of files; at least 1.
int default_jobs(int processors, std::int64_t budget,
                 const std::vector<std::int64_t>& sizes);

// The budget shared by the threads of a batch. Requests are granted in the
// order they were made, so a large file is not passed over for ever by
// smaller ones behind it.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t limit) : limit_(limit) {}

  // Waits until |bytes| fit beside the bytes taken already, or until none
  // are taken (a file larger than the whole budget runs alone), and takes
  // them. Returns true then. Returns false, having taken nothing, once
  // |give_up| returns true: it is asked every few milliseconds while the
  // call waits, and from then on every call returns false at once.
  bool take(std::int64_t bytes, const std::function<bool()>& give_up);

  // Gives back |bytes| taken before.
  void give_back(std::int64_t bytes);

 private:
  const std::int64_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t taken_ = 0;
  int holders_ = 0;
  std::uint64_t next_ticket_ = 0;  // the number of the next request
  std::uint64_t serving_ = 0;      // the request whose turn it is
  bool given_up_ = false;
};

#endif  // DORV_DEC_MEMORY_BUDGET_H_
