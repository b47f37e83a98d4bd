// The file layer on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "file_io.h"
#include "file_io_posix.h"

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

namespace {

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

}  // namespace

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
  // One call where the system resolves the whole name beneath the folder.
  if (const int fd = open_beneath(folder, name, kind); fd != kNotResolved)
    return fd;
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

namespace {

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

}  // namespace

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
