// The file layer on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#if __has_include(<linux/openat2.h>) && defined(SYS_openat2)
#include <linux/openat2.h>
#define DORV_DEC_HAVE_OPENAT2 1
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "file_io.h"

namespace {

int open_retrying(const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::open(name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retrying(int folder, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(folder, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What open_below() opens: a descriptor that only names what it reaches
// (O_PATH, Linux's: no device's open runs, no FIFO waits, no lease is
// broken), or a folder, for listing and for the names below it.
enum class BelowKind { Name, Folder };

// open_below() one name at a time: each step is opened without following a
// link and checked to be a folder, or, last, no link. For kernels without
// openat2(), and for a name longer than one call takes (PATH_MAX): each
// step's name is short.
int open_below_step_by_step(int folder, const std::filesystem::path& name,
                            BelowKind kind) {
#ifdef O_PATH
  constexpr int kStep = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
  if (kind == BelowKind::Name) {
    errno = ENOSYS;  // only O_PATH names a file without opening it
    return -1;
  }
  constexpr int kStep = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  FileHandle at;  // the step reached so far; |folder| before the first
  for (auto step = name.begin(); step != name.end();) {
    const std::filesystem::path& part = *step;
    ++step;
    FileHandle next(
        openat_retrying(at.is_open() ? at.fd : folder, part.c_str(), kStep));
    if (!next.is_open()) return -1;
    struct stat info {};
    if (::fstat(next.fd, &info) != 0) return -1;
    if (S_ISLNK(info.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if ((step != name.end() || kind == BelowKind::Folder) &&
        !S_ISDIR(info.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    at = std::move(next);
  }
  if (!at.is_open()) {
    errno = ENOENT;  // an empty name
    return -1;
  }
#ifdef O_PATH
  if (kind == BelowKind::Folder)
    return openat_retrying(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
  return std::exchange(at.fd, -1);
}

#ifdef DORV_DEC_HAVE_OPENAT2
// Set once the kernel has said it has no openat2() (before Linux 5.6, or a
// sandbox that refuses it).
bool g_no_openat2 = false;
#endif

// Opens |name|, relative to the open |folder|, as |kind| says, following no
// link on the way, the last step's included, and never leaving |folder|.
// Returns the descriptor, or -1 with errno set: ELOOP or EXDEV where a link
// or a way out of the folder stands on the name's way.
int open_below(int folder, const std::filesystem::path& name, BelowKind kind) {
  // A name below a folder is one the batch found there: never absolute,
  // never through "..". Anything else leaves the folder by its very form.
  if (name.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  // Each part's own string: comparing it as a path would make a path of
  // ".." for every part of every name.
  if (std::ranges::any_of(name, [](const std::filesystem::path& part) {
        return part.native() == "..";
      })) {
    errno = EXDEV;
    return -1;
  }
#ifdef DORV_DEC_HAVE_OPENAT2
  if (!g_no_openat2) {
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
    } else if (errno != ENAMETOOLONG) {
      return -1;
    }
  }
#endif
  return open_below_step_by_step(folder, name, kind);
}

OpenOutcome failed_open() {
  return errno == ELOOP || errno == EXDEV ? OpenOutcome::NotBelow
                                          : OpenOutcome::Failed;
}

int access_flags(FileAccess access) {
  // O_NOCTTY keeps a terminal device from becoming our controlling terminal,
  // should one ever be opened.
  return (access == FileAccess::Read ? O_RDONLY : O_RDWR) | O_NOCTTY |
         O_CLOEXEC;
}

// The folder that holds the last name of |place|, and that name: the
// current directory and the whole name for a name alone, else the folder
// reached below |place.folder| without links (|fd| -1, errno set, when it
// cannot be).
struct Parent {
  FileHandle held;
  int fd = AT_FDCWD;
  std::filesystem::path last;
  int no_follow = 0;  // AT_SYMLINK_NOFOLLOW below a folder
};

Parent parent_of(const FilePlace& place) {
  Parent parent;
  if (place.folder == nullptr) {
    parent.last = place.name;
    return parent;
  }
  parent.last = place.name.filename();
  parent.no_follow = AT_SYMLINK_NOFOLLOW;
  parent.fd = place.folder->fd;
  const std::filesystem::path up = place.name.parent_path();
  if (!up.empty()) {
    parent.held =
        FileHandle(open_below(place.folder->fd, up, BelowKind::Folder));
    parent.fd = parent.held.fd;
  }
  return parent;
}

// Opens |place| by its name after a look at what the name leads to. The
// look keeps devices out as a rule, but the name may change between the
// look and the open, so the fstat() after the open is the check that
// counts. O_NONBLOCK keeps a FIFO that got past the look from holding the
// open until a writer turns up; for a regular file it makes an open that
// another's lease holds fail at once instead of waiting for the lease to be
// broken.
OpenOutcome open_after_a_look(const FilePlace& place, FileAccess access,
                              FileHandle* file) {
  const Parent parent = parent_of(place);
  if (parent.fd == -1) return failed_open();
  struct stat info {};
  if (::fstatat(parent.fd, parent.last.c_str(), &info, parent.no_follow) != 0)
    return failed_open();
  if (S_ISLNK(info.st_mode)) return OpenOutcome::NotBelow;
  if (!S_ISREG(info.st_mode)) return OpenOutcome::NotRegular;
  FileHandle opened(
      openat_retrying(parent.fd, parent.last.c_str(),
                      access_flags(access) | O_NONBLOCK |
                          (place.folder != nullptr ? O_NOFOLLOW : 0)));
  if (!opened.is_open()) {
    // A directory opened for writing fails with EISDIR: report it like any
    // other file that is not a regular file.
    return errno == EISDIR ? OpenOutcome::NotRegular : failed_open();
  }
  if (::fstat(opened.fd, &info) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(info.st_mode)) return OpenOutcome::NotRegular;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}

#ifdef __linux__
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
#endif

}  // namespace

void use_own_descriptor_table() {
#ifdef __linux__
  // Only where each file is reopened through the thread's own table: in the
  // process's, a descriptor of this thread's alone would not be found.
  const char* const descriptors = kernel_descriptor_folder();
  if (descriptors != nullptr &&
      std::string_view(descriptors) == "/proc/thread-self/fd/")
    (void)::unshare(CLONE_FILES);  // a refusal leaves the shared table
#endif
}

OpenOutcome open_regular_file(const FilePlace& place, FileAccess access,
                              bool wait, FileHandle* file) {
#ifdef __linux__
  return open_through_a_path_descriptor(place, access, wait, file);
#else
  // Elsewhere the open goes by name: O_PATH descriptors that can be opened
  // again through /proc/self/fd are Linux's.
  (void)wait;
  return open_after_a_look(place, access, file);
#endif
}

OpenOutcome open_folder(const FilePlace& place, FileHandle* folder) {
  FileHandle opened(
      place.folder != nullptr
          ? open_below(place.folder->fd, place.name, BelowKind::Folder)
          : open_retrying(place.name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!opened.is_open())
    return errno == ENOTDIR ? OpenOutcome::NotRegular : failed_open();
  *folder = std::move(opened);
  return OpenOutcome::Opened;
}

std::int64_t file_size(const FileHandle& file) {
  // The reads and writes take explicit offsets, so the position this leaves
  // behind does not matter.
  return static_cast<std::int64_t>(::lseek(file.fd, 0, SEEK_END));
}

std::int64_t read_at(const FileHandle& file, void* bytes, std::size_t length,
                     std::int64_t offset) {
  ssize_t got = -1;
  do {
    got = ::pread(file.fd, bytes, clamp_chunk(length),
                  static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t write_at(const FileHandle& file, const void* bytes,
                      std::size_t length, std::int64_t offset) {
  ssize_t put = -1;
  do {
    put = ::pwrite(file.fd, bytes, clamp_chunk(length),
                   static_cast<off_t>(offset));
  } while (put < 0 && errno == EINTR);
  return put;
}

bool close_file(FileHandle* file) {
  if (!file->is_open()) return true;
  const int fd = file->fd;
  file->fd = -1;
  // The descriptor is gone after close() on Linux even when it reports an
  // error, so it is never retried.
  return ::close(fd) == 0;
}

namespace {

void identity_of_stat(const struct stat& info, FileIdentity* identity) {
  identity->id.volume = static_cast<std::uint64_t>(info.st_dev);
  identity->id.low = static_cast<std::uint64_t>(info.st_ino);
  identity->size = static_cast<std::int64_t>(info.st_size);
  identity->modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
  identity->modified_nanoseconds =
      static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  // The change time moves with every write and every change of the file's
  // times, and no program can set it, so an edit that puts the modification
  // time back still shows.
  identity->changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
  identity->changed_nanoseconds =
      static_cast<std::int64_t>(info.st_ctim.tv_nsec);
}

}  // namespace

bool read_identity(const FileHandle& file, FileIdentity* identity) {
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return false;
  identity_of_stat(info, identity);
  return true;
}

bool read_place_identity(const FilePlace& place, FileIdentity* identity) {
  const Parent parent = parent_of(place);
  struct stat info {};
  if (parent.fd == -1 ||
      ::fstatat(parent.fd, parent.last.c_str(), &info, parent.no_follow) != 0)
    return false;
  identity_of_stat(info, identity);
  return true;
}

LockOutcome lock_file(const FileHandle& file, LockKind kind, bool wait) {
  const int operation =
      (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  int result = -1;
  do {
    result = ::flock(file.fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockOutcome::Locked;
  return errno == EWOULDBLOCK ? LockOutcome::Busy : LockOutcome::Unsupported;
}

bool sync_file(const FileHandle& file) {
  int result = -1;
  do {
    result = ::fdatasync(file.fd);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::int64_t free_space(const FileHandle& file) {
  struct statvfs system {};
  if (::fstatvfs(file.fd, &system) != 0) return -1;
  // A file system that gives no size at all (fusefat, for one) says
  // nothing of its free space either: its zero free blocks do not mean
  // that it is full.
  if (system.f_blocks == 0) return -1;
  // f_bavail leaves out the blocks kept back for the superuser.
  const auto blocks = static_cast<std::uint64_t>(system.f_bavail);
  const auto unit = static_cast<std::uint64_t>(system.f_frsize);
  if (unit != 0 && blocks > static_cast<std::uint64_t>(INT64_MAX) / unit)
    return INT64_MAX;
  return static_cast<std::int64_t>(blocks * unit);
}
