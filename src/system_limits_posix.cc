// What a POSIX system other than Linux lets a process use: sysconf(); no
// container limits are looked for.
#include <unistd.h>

#include "system_limits.h"

namespace {

void lower_to(std::int64_t value, std::int64_t* lowest) {
  if (value >= 0 && (*lowest < 0 || value < *lowest)) *lowest = value;
}

}  // namespace

std::int64_t usable_memory() {
  std::int64_t lowest = -1;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0)
    lower_to(static_cast<std::int64_t>(pages) * page_size, &lowest);
  return lowest;
}

int usable_processors() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
