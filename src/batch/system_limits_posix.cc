// What a POSIX system other than Linux lets a process use: what every
// POSIX system tells (the physical memory, the address-space limit); no
// container limits are looked for, and what the process has mapped is not
// known, so a fixed allowance stands for it.
#include <unistd.h>

#include "system_limits.h"
#include "system_limits_posix_common.h"

std::int64_t usable_memory() { return posix_memory_limit(-1); }

int usable_processors() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
