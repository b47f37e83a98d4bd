// What Linux lets a process use: what every POSIX system tells (the
// physical memory, the address-space limit less what is mapped, as
// /proc/self/status shows it), the memory cgroup's limits as
// /proc/self/cgroup and /proc/self/mountinfo locate them, and the affinity
// mask.
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system_limits.h"
#include "system_limits_posix_common.h"

namespace {

// The number at the start of the file |path|; -1 when it cannot be read or
// says "max" (no limit).
std::int64_t number_in(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text.empty() || text == "max") return -1;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (INT64_MAX - 9) / 10) return -1;  // "no limit" in version 1
    value = value * 10 + (c - '0');
  }
  return value;
}

// A cgroup file system mounted here: where, and which group its root is.
struct CgroupMount {
  std::string root;  // the group at the mount point
  std::string mount_point;
};

// The mounts of cgroup version 2 (|version2|) or of version 1's memory
// controller, from /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT
// OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS".
std::vector<CgroupMount> cgroup_mounts(bool version2) {
  std::vector<CgroupMount> mounts;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream words(line);
    // The fields before the root, and the optional ones up to "-", are of
    // no use here.
    std::string skipped;
    std::string root;
    std::string point;
    if (!(words >> skipped >> skipped >> skipped >> root >> point)) continue;
    while (words >> skipped && skipped != "-") {
    }
    std::string type;
    std::string super_options;
    if (!(words >> type >> skipped >> super_options)) continue;
    const bool memory_v1 =
        type == "cgroup" &&
        ("," + super_options + ",").find(",memory,") != std::string::npos;
    if (version2 ? type == "cgroup2" : memory_v1)
      mounts.push_back({root, point});
  }
  return mounts;
}

// The lowest limit in the file |limit_file| of the group |group| and of
// each group above it, as seen through |mounts|.
std::int64_t lowest_limit(const std::string& group,
                          const std::vector<CgroupMount>& mounts,
                          const char* limit_file) {
  std::int64_t lowest = -1;
  for (const CgroupMount& mount : mounts) {
    // The part of the group's path below the mount's root; a group outside
    // it is not seen through this mount. A mount of "/a" holds "/a/b" but
    // not "/ab", whose name only starts alike.
    std::string below = group;
    if (mount.root != "/") {
      if (!group.starts_with(mount.root) ||
          (group.size() > mount.root.size() && group[mount.root.size()] != '/'))
        continue;
      below = group.substr(mount.root.size());
    }
    for (;;) {
      lower_to(number_in(mount.mount_point + below + "/" + limit_file),
               &lowest);
      // Up to the mount's root, and no further: a path that is not one
      // (no "/" to go up by) ends the walk too.
      const std::size_t up = below.rfind('/');
      if (below.empty() || below == "/" || up == std::string::npos) break;
      below.resize(up);
    }
  }
  return lowest;
}

// The memory limit of this process's cgroups, or -1 for none.
std::int64_t cgroup_memory_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::int64_t lowest = -1;
  // "0::PATH" for version 2, "N:memory:PATH" (among other controllers) for
  // version 1.
  for (std::string line; std::getline(groups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (line.starts_with("0::")) {
      lower_to(lowest_limit(group, cgroup_mounts(true), "memory.max"), &lowest);
    } else if (("," + controllers + ",").find(",memory,") !=
               std::string::npos) {
      lower_to(
          lowest_limit(group, cgroup_mounts(false), "memory.limit_in_bytes"),
          &lowest);
    }
  }
  return lowest;
}

// The bytes of address space this process has mapped, which is what
// RLIMIT_AS limits: "VmSize:" in /proc/self/status, in KiB. -1 when it
// cannot be read (no /proc, as in a chroot).
std::int64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmSize:")) continue;
    std::istringstream words(line.substr(7));
    std::int64_t kib = -1;
    std::string unit;
    if (words >> kib >> unit && unit == "kB" && kib >= 0) return kib * 1024;
    return -1;
  }
  return -1;
}

}  // namespace

std::int64_t usable_memory() {
  std::int64_t lowest = posix_memory_limit(address_space_in_use());
  lower_to(cgroup_memory_limit(), &lowest);
  return lowest;
}

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}
