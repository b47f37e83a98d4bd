// What Linux lets a process use: what every POSIX system tells (the
// physical memory, the address-space limit less what is mapped, as
// /proc/self/status shows it), the memory cgroup's limits as
// /proc/self/cgroup and /proc/self/mountinfo locate them, and the affinity
// mask.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "system_limits.h"
#include "system_limits_posix_common.h"

namespace {

// The text of the small file |path| (the kernel's, under /proc or a cgroup
// file system), up to 1 MiB; empty when it cannot be read. Plain system
// calls, each checked, and no stream: this runs before every batch, with
// as few descriptors free as a limit leaves.
std::string text_of(const std::string& path) {
  std::string text;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return text;
  char chunk[4096];
  while (text.size() < (std::size_t{1} << 20)) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  (void)::close(fd);
  return text;
}

// Calls |take| with each line of |text|, without its line end.
template <typename Take>
void for_each_line(std::string_view text, Take take) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    take(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The words of |line|, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return words;
}

// The number at the start of the file |path|; -1 when it cannot be read or
// says "max" (no limit).
std::int64_t number_in(const std::string& path) {
  const std::string contents = text_of(path);
  const std::vector<std::string_view> words =
      words_of(std::string_view(contents).substr(0, contents.find('\n')));
  if (words.empty() || words.front() == "max") return -1;
  const std::string_view text = words.front();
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
  for_each_line(text_of("/proc/self/mountinfo"), [&](std::string_view line) {
    const std::vector<std::string_view> words = words_of(line);
    // The fields before the root, and the optional ones up to "-", are of
    // no use here.
    if (words.size() < 5) return;
    std::size_t dash = 5;
    while (dash < words.size() && words[dash] != "-") ++dash;
    if (dash + 3 >= words.size()) return;
    const std::string_view type = words[dash + 1];
    // Built by appending: g++ 12 at -O3 takes "," + a temporary for an
    // overlapping copy.
    std::string super_options = ",";
    super_options.append(words[dash + 3]).append(",");
    const bool memory_v1 =
        type == "cgroup" && super_options.find(",memory,") != std::string::npos;
    if (version2 ? type == "cgroup2" : memory_v1)
      mounts.push_back({std::string(words[3]), std::string(words[4])});
  });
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
  const std::string groups = text_of("/proc/self/cgroup");
  std::int64_t lowest = -1;
  // "0::PATH" for version 2, "N:memory:PATH" (among other controllers) for
  // version 1.
  for_each_line(groups, [&](std::string_view view) {
    const std::string line(view);
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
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
  });
  return lowest;
}

// The bytes of address space this process has mapped, which is what
// RLIMIT_AS limits: "VmSize:" in /proc/self/status, in KiB. -1 when it
// cannot be read (no /proc, as in a chroot).
std::int64_t address_space_in_use() {
  std::int64_t in_use = -1;
  for_each_line(text_of("/proc/self/status"), [&in_use](std::string_view line) {
    if (!line.starts_with("VmSize:")) return;
    const std::vector<std::string_view> words = words_of(line.substr(7));
    if (words.size() != 2 || words[1] != "kB" || words[0].empty()) return;
    std::int64_t kib = 0;
    for (const char c : words[0]) {
      if (c < '0' || c > '9' || kib > INT64_MAX / 10240) return;
      kib = kib * 10 + (c - '0');
    }
    in_use = kib * 1024;
  });
  return in_use;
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
