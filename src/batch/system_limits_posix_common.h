// What every POSIX system tells alike of the memory a process may use:
// the physical memory and the address-space limit. Shared by
// system_limits_linux.cc and system_limits_posix.cc, which add what only
// their systems tell.
#ifndef DORV_DEC_SYSTEM_LIMITS_POSIX_COMMON_H_
#define DORV_DEC_SYSTEM_LIMITS_POSIX_COMMON_H_

#include <cstdint>

// Returns the lowest of the physical memory (sysconf) and, where
// RLIMIT_AS is finite, the address space left under it for the buffers:
// the limit less the |in_use| bytes this process has mapped already (-1
// when the system cannot tell: a fixed allowance for the program is kept
// instead), less room for the program to grow and for the stacks of the
// threads a batch starts by default. 0 when the limit leaves no room.
// Returns -1 when neither can be told.
std::int64_t posix_memory_limit(std::int64_t in_use);

#endif  // DORV_DEC_SYSTEM_LIMITS_POSIX_COMMON_H_
