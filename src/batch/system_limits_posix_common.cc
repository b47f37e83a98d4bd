#include "system_limits_posix_common.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "system_limits.h"

namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// The bytes of address space a new thread's stack takes, its guard pages
// included, as the C library gives one to a thread started without
// attributes (std::thread's): glibc takes RLIMIT_STACK's soft limit, 8 MiB
// on most systems. -1 when it cannot be told.
std::int64_t thread_stack_bytes() {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return -1;
  std::size_t stack = 0;
  std::size_t guard = 0;
  const bool known = ::pthread_attr_getstacksize(&attributes, &stack) == 0 &&
                     ::pthread_attr_getguardsize(&attributes, &guard) == 0;
  (void)::pthread_attr_destroy(&attributes);
  if (!known) return -1;
  return static_cast<std::int64_t>(stack) + static_cast<std::int64_t>(guard);
}

// The address space left under a finite RLIMIT_AS for the buffers, or -1
// where there is no such limit.
std::int64_t address_space_room(std::int64_t in_use) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return -1;
  const auto cap = static_cast<rlim_t>(INT64_MAX);
  std::int64_t room = static_cast<std::int64_t>(std::min(limit.rlim_cur, cap));
  // What the program has mapped (its code, data, the main thread's stack,
  // the heap of the names found); where that cannot be read, the most a
  // batch of some thousands of names maps here besides its buffers.
  room -= in_use >= 0 ? in_use : 32 * kMiB;
  // What it maps later besides the buffers: the lines and the progress,
  // the heap's own growth.
  room -= 16 * kMiB;
  // Each thread the batch starts beside this one (one a processor by
  // default) maps a stack of its own as it starts, used or not, and a
  // thread that cannot have one is not started: 8 MiB each under the usual
  // stack limit, 112 MiB for 15 processors, which would otherwise be taken
  // from the buffers. glibc's malloc may also reserve up to 64 MiB for each
  // thread that allocates; that is not kept, for malloc does without it
  // where the space is short, serving the thread from another's heap, and
  // the half of this room that the budget leaves covers a few of them.
  const std::int64_t stack = thread_stack_bytes();
  room -= (usable_processors() - 1) * (stack > 0 ? stack : 8 * kMiB);
  return std::max<std::int64_t>(room, 0);
}

}  // namespace

std::int64_t posix_memory_limit(std::int64_t in_use) {
  std::int64_t lowest = -1;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    lower_to(static_cast<std::int64_t>(pages) * page_size, &lowest);
  lower_to(address_space_room(in_use), &lowest);
  return lowest;
}
