// What a batch needs of Linux beyond POSIX: the file systems that the kernel
// keeps, told by the type statfs() reports, and the program's own folder,
// from /proc or, without it, from the name the program was started by.
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "batch_system.h"
#include "kernel_file_systems.h"

namespace {

// The types (statfs()'s f_type) of the file systems whose files are the
// kernel's windows onto the running system, not data it keeps: a write to
// one sets a device's register, a firmware variable, a security policy, a
// control group's limits, or hands bytes to a driver. Not here: those that
// keep what is written, in memory as much as on a disk (tmpfs, ramfs,
// hugetlbfs). devtmpfs reports tmpfs's type and cannot be told from one
// this way; its entries are device nodes, which the codec refuses as not
// regular, and a regular file put there is data in memory like a tmpfs's.
// Nor autofs, whose folders lead to the file systems it mounts on demand.
constexpr std::uint32_t kKernelTypes[] = {
    0x00009fa0,  // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x62656570,  // configfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0x07655821,  // resctrl
    0xde5e81e4,  // efivarfs
    0x00001cd1,  // devpts
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x5a3c69f0,  // apparmorfs
    0x6e736673,  // nsfs
    0x19800202,  // mqueue
    0x67596969,  // rpc_pipefs
    0x6e667364,  // nfsd
    0x6c6f6f70,  // binderfs
    0x00009fa2,  // usbfs
    0x0a647361,  // functionfs
    0xaee71ee7,  // gadgetfs
    0xabba1974,  // xenfs
    0x00009fa1,  // openpromfs
    0x00687970,  // s390_hypfs
    0x023c9b64,  // spufs
    0x6f70726f,  // oprofilefs
    // Reached only through the links of /proc/PID/fd: pipes, sockets,
    // event and pid descriptors.
    0x50495045,  // pipefs
    0x534f434b,  // sockfs
    0x09041934,  // anon_inodefs
    0x50494446,  // pidfs
};

bool kernel_type(const struct statfs& info) {
  // f_type is a signed int on some 32-bit targets; the types are 32 bits.
  const auto type = static_cast<std::uint32_t>(info.f_type);
  return std::ranges::find(kKernelTypes, type) != std::end(kKernelTypes);
}

// The program's file as the kernel was asked to start it (AT_EXECFN), made
// absolute and canonical before main() runs, so before anything could
// change the working directory it may be relative to; empty when that name
// led nowhere by then (a file started through a descriptor, whose name is
// /dev/fd/N, where there is no /proc).
std::filesystem::path started_as() {
  // The auxiliary vector holds the name's address as a number.
  const auto* const name = std::bit_cast<const char*>(::getauxval(AT_EXECFN));
  if (name == nullptr) return {};
  char resolved[PATH_MAX];
  if (::realpath(name, resolved) == nullptr) return {};
  return std::filesystem::path(std::string(resolved));
}

const std::filesystem::path g_started_as = started_as();

}  // namespace

bool descriptor_on_kernel_file_system(int fd) {
  struct statfs info {};
  return ::fstatfs(fd, &info) == 0 && kernel_type(info);
}

bool name_on_kernel_file_system(const char* path) {
  struct statfs info {};
  return ::statfs(path, &info) == 0 && kernel_type(info);
}

std::filesystem::path program_folder() {
  // The kernel's own answer where /proc is there: it holds whatever has
  // happened to the name since.
  std::error_code error;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.is_absolute()) return self.parent_path();
  return g_started_as.parent_path();
}

namespace {

// The kernel's folder of the calling thread's descriptors, where /proc is
// the kernel's: a thread with a table of its own (see
// use_own_descriptor_table() in file_io.h) finds its descriptors only in
// /proc/thread-self/fd.
const char* own_descriptor_folder() {
  static const char* const folder = []() -> const char* {
    constexpr std::uint32_t kProcMagic = 0x9FA0;
    struct statfs system {};
    if (::statfs("/proc/thread-self/fd", &system) == 0 &&
        static_cast<std::uint32_t>(system.f_type) == kProcMagic)
      return "/proc/thread-self/fd/";
    return nullptr;
  }();
  return folder;
}

}  // namespace

bool start_move_watch(MoveWatch* watch) {
  if (own_descriptor_folder() == nullptr) return false;
  watch->events = FileHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return watch->events.is_open();
}

int watch_folder(const MoveWatch& watch, const FileHandle& folder,
                 const FileId& id) {
  const char* const descriptors = own_descriptor_folder();
  if (!watch.events.is_open() || descriptors == nullptr) return -1;
  // inotify takes a name, not a descriptor: the descriptor's own entry in
  // /proc names exactly the folder it holds, wherever that is now.
  const std::string name = descriptors + std::to_string(folder.fd);
  const int number =
      ::inotify_add_watch(watch.events.fd, name.c_str(),
                          IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR);
  if (number < 0) return -1;
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 ||
      static_cast<std::uint64_t>(info.st_dev) != id.volume ||
      static_cast<std::uint64_t>(info.st_ino) != id.low) {
    stop_watching(watch, number);
    return -1;
  }
  return number;
}

void stop_watching(const MoveWatch& watch, int number) {
  if (watch.events.is_open() && number >= 0)
    (void)::inotify_rm_watch(watch.events.fd, number);
}

bool read_moves(const MoveWatch& watch, std::vector<int>* moved) {
  moved->clear();
  if (!watch.events.is_open()) return false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(watch.events.fd, buffer, sizeof buffer);
    if (got < 0) return errno == EAGAIN;  // all read
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      inotify_event event{};
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) return false;
      // IN_IGNORED: a watch that ended, by stop_watching() (which callers
      // have forgotten already) or by an unmount.
      if ((event.mask &
           (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0)
        moved->push_back(event.wd);
      at += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}
