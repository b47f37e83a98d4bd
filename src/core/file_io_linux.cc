// The file layer's Linux half: a file is named by an O_PATH descriptor
// before it is opened, and opened through /proc; a name below a folder is
// resolved in one openat2() call; each thread of a batch may have a table
// of descriptors of its own.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>) && defined(SYS_openat2)
#include <linux/openat2.h>
#define DORV_DEC_HAVE_OPENAT2 1
#endif

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "file_io.h"
#include "file_io_posix.h"

namespace {

#ifdef DORV_DEC_HAVE_OPENAT2
// Set once the kernel has said it has no openat2() (before Linux 5.6, or a
// sandbox that refuses it).
bool g_no_openat2 = false;
#endif

// The kernel's folder of the calling thread's descriptors, with its final
// "/", or nullptr where there is none. /proc/thread-self/fd is the thread's
// own table, which is the process's unless the thread was given one of its
// own (see use_own_descriptor_table()); kernels before 3.17 have only
// /proc/self/fd, the process's. Where /proc is not mounted (a chroot, some
// containers) or something else sits there, a name under it could lead
// anywhere. Asked once a process: what is mounted there does not change
// under a run, and a batch opens thousands of files.
const char* kernel_descriptor_folder() {
  static const char* const folder = []() -> const char* {
    constexpr std::uint32_t kProcMagic = 0x9FA0;
    const auto is_proc = [](const char* name) {
      struct statfs system {};
      return ::statfs(name, &system) == 0 &&
             static_cast<std::uint32_t>(system.f_type) == kProcMagic;
    };
    if (is_proc("/proc/thread-self/fd")) return "/proc/thread-self/fd/";
    if (is_proc("/proc/self/fd")) return "/proc/self/fd/";
    return nullptr;
  }();
  return folder;
}

// Opens |place| on Linux. An O_PATH descriptor names the file without
// opening it: no device's open runs, no FIFO waits for a writer, no lease
// is broken. What fstat() says of it is final, since the descriptor keeps
// that file whatever happens to the name, and the file itself is then
// opened through /proc (see kernel_descriptor_folder()). With |wait| that open
// is a blocking one: a file under another's lease (a Samba server's oplocks, an
// NFS server's delegations) is opened once the holder lets go, or when the
// kernel ends the lease (/proc/sys/fs/lease-break-time, 45 s by default),
// instead of failing at once; nothing is at stake yet, so a termination signal
// that is not held back ends that wait. Without |wait| the open asks for the
// break and returns Busy, so that the caller can wait in steps of its own.
// Without the kernel's /proc the open goes by name, as on other systems.
OpenOutcome open_through_a_path_descriptor(const FilePlace& place,
                                           FileAccess access, bool wait,
                                           FileHandle* file) {
  const FileHandle named(
      place.folder != nullptr
          ? open_below(place.folder->fd, place.name, BelowKind::Name)
          : open_retrying(place.name.c_str(), O_PATH | O_CLOEXEC));
  if (!named.is_open()) return failed_open();
  struct stat looked {};
  if (::fstat(named.fd, &looked) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(looked.st_mode)) return OpenOutcome::NotRegular;
  const char* const descriptors = kernel_descriptor_folder();
  if (descriptors == nullptr) return open_after_a_look(place, access, file);
  const std::string again = descriptors + std::to_string(named.fd);
  FileHandle opened(open_retrying(
      again.c_str(), access_flags(access) | (wait ? 0 : O_NONBLOCK)));
  if (!opened.is_open())
    return !wait && errno == EWOULDBLOCK ? OpenOutcome::Busy
                                         : OpenOutcome::Failed;
  if (!wait) {
    // Only the open was to be asked without a wait; the file's reads and
    // writes go as they always do. The flags it was opened with are known,
    // so they are set again without O_NONBLOCK, without asking for them
    // first (F_SETFL leaves the access mode and the rest as they are).
    if (::fcntl(opened.fd, F_SETFL, access_flags(access)) != 0)
      return OpenOutcome::Failed;
  }
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0 || info.st_dev != looked.st_dev ||
      info.st_ino != looked.st_ino)
    return OpenOutcome::Failed;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}

}  // namespace

int open_beneath(int folder, const std::filesystem::path& name,
                 BelowKind kind) {
#ifdef DORV_DEC_HAVE_OPENAT2
  if (g_no_openat2) return kNotResolved;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(
      (kind == BelowKind::Folder ? O_RDONLY | O_DIRECTORY : O_PATH) |
      O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = -1;
  // EAGAIN: a rename or a mount raced with the resolution, and the kernel
  // asks for another try.
  for (int tries = 0; tries < 16; ++tries) {
    fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == ENOSYS || errno == EPERM) {
    g_no_openat2 = true;
    return kNotResolved;
  }
  return errno == ENAMETOOLONG ? kNotResolved : -1;
#else
  (void)folder;
  (void)name;
  (void)kind;
  return kNotResolved;  // headers older than the call
#endif
}

void use_own_descriptor_table() {
  // Only where each file is reopened through the thread's own table: in the
  // process's, a descriptor of this thread's alone would not be found.
  const char* const descriptors = kernel_descriptor_folder();
  if (descriptors != nullptr &&
      std::string_view(descriptors) == "/proc/thread-self/fd/")
    (void)::unshare(CLONE_FILES);  // a refusal leaves the shared table
}

OpenOutcome open_regular_file(const FilePlace& place, FileAccess access,
                              bool wait, FileHandle* file) {
  return open_through_a_path_descriptor(place, access, wait, file);
}
