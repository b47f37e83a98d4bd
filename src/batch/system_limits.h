// What the machine lets this process use, for sizing a batch: memory and
// processors. system_limits_linux.cc, system_limits_posix.cc (other POSIX
// systems) and system_limits_win32.cc each implement it for their platform,
// the first two on what system_limits_posix_common.h shares.
#ifndef DORV_DEC_SYSTEM_LIMITS_H_
#define DORV_DEC_SYSTEM_LIMITS_H_

#include <cstdint>

// Returns the bytes of memory this process may really use: the lowest of
// the physical memory, the limit of the container it runs in where one is
// set (Linux: the memory cgroup's, version 2 memory.max or version 1
// memory.limit_in_bytes, of its own group and those above it; Windows: its
// job object's), and the address space it may still map (POSIX: under a
// finite RLIMIT_AS, less what is mapped already and room for the program
// and the stacks of one thread a processor; Windows: the virtual address
// space). Returns -1 when none of them can be told.
std::int64_t usable_memory();

// Lowers |*lowest| to |value| when that is a limit (not negative) and
// lower than |*lowest| (or |*lowest| is -1, none yet): how each platform's
// half takes the lowest of the limits it reads.
inline void lower_to(std::int64_t value, std::int64_t* lowest) {
  if (value >= 0 && (*lowest < 0 || value < *lowest)) *lowest = value;
}

// Returns how many processors this process may run on (Linux: those of its
// affinity mask), at least 1.
int usable_processors();

#endif  // DORV_DEC_SYSTEM_LIMITS_H_
