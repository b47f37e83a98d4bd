// The file layer on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "file_io.h"

namespace {

std::size_t clamp_chunk(std::size_t length) {
  return length < kMaxIoChunk ? length : kMaxIoChunk;
}

int open_retrying(const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::open(name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int access_flags(FileAccess access) {
  // O_NOCTTY keeps a terminal device from becoming our controlling terminal,
  // should one ever be opened.
  return (access == FileAccess::Read ? O_RDONLY : O_RDWR) | O_NOCTTY |
         O_CLOEXEC;
}

// Opens |path| by its name after a look at what the name leads to. The look
// keeps devices out as a rule, but the name may change between the look and
// the open, so the fstat() after the open is the check that counts.
// O_NONBLOCK keeps a FIFO that got past the look from holding the open until
// a writer turns up; for a regular file it makes an open that another's
// lease holds fail at once instead of waiting for the lease to be broken.
OpenOutcome open_after_a_look(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(info.st_mode)) return OpenOutcome::NotRegular;
  FileHandle opened(
      open_retrying(path.c_str(), access_flags(access) | O_NONBLOCK));
  if (!opened.is_open()) {
    // A directory opened for writing fails with EISDIR: report it like any
    // other file that is not a regular file.
    return errno == EISDIR ? OpenOutcome::NotRegular : OpenOutcome::Failed;
  }
  if (::fstat(opened.fd, &info) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(info.st_mode)) return OpenOutcome::NotRegular;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}

#ifdef __linux__
// Whether /proc/self/fd is the kernel's: where /proc is not mounted (a
// chroot, some containers) or something else sits there, a name under it
// could lead anywhere.
bool proc_fd_is_the_kernels() {
  constexpr std::uint32_t kProcMagic = 0x9FA0;
  struct statfs system {};
  return ::statfs("/proc/self/fd", &system) == 0 &&
         static_cast<std::uint32_t>(system.f_type) == kProcMagic;
}

// Opens |path| on Linux. An O_PATH descriptor names the file without opening
// it: no device's open runs, no FIFO waits for a writer, no lease is broken.
// What fstat() says of it is final, since the descriptor keeps that file
// whatever happens to the name, and the file itself is then opened through
// /proc/self/fd. That open is a blocking one: a file under another's lease
// (a Samba server's oplocks, an NFS server's delegations) is opened once the
// holder lets go, or when the kernel ends the lease
// (/proc/sys/fs/lease-break-time, 45 s by default), instead of failing at
// once. Nothing is at stake yet, so a termination signal ends that wait.
// Without the kernel's /proc the open goes by name, as on other systems.
OpenOutcome open_through_a_path_descriptor(const std::filesystem::path& path,
                                           FileAccess access,
                                           FileHandle* file) {
  const FileHandle named(open_retrying(path.c_str(), O_PATH | O_CLOEXEC));
  if (!named.is_open()) return OpenOutcome::Failed;
  struct stat looked {};
  if (::fstat(named.fd, &looked) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(looked.st_mode)) return OpenOutcome::NotRegular;
  if (!proc_fd_is_the_kernels()) return open_after_a_look(path, access, file);
  const std::string again = "/proc/self/fd/" + std::to_string(named.fd);
  FileHandle opened(open_retrying(again.c_str(), access_flags(access)));
  if (!opened.is_open()) return OpenOutcome::Failed;
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0 || info.st_dev != looked.st_dev ||
      info.st_ino != looked.st_ino)
    return OpenOutcome::Failed;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}
#endif

}  // namespace

OpenOutcome open_regular_file(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file) {
#ifdef __linux__
  return open_through_a_path_descriptor(path, access, file);
#else
  // Elsewhere the open goes by name: O_PATH descriptors that can be opened
  // again through /proc/self/fd are Linux's.
  return open_after_a_look(path, access, file);
#endif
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
  identity->device = static_cast<std::uint64_t>(info.st_dev);
  identity->inode = static_cast<std::uint64_t>(info.st_ino);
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

bool read_path_identity(const std::filesystem::path& path,
                        FileIdentity* identity) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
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
  // f_bavail leaves out the blocks kept back for the superuser.
  const auto blocks = static_cast<std::uint64_t>(system.f_bavail);
  const auto unit = static_cast<std::uint64_t>(system.f_frsize);
  if (unit != 0 && blocks > static_cast<std::uint64_t>(INT64_MAX) / unit)
    return INT64_MAX;
  return static_cast<std::int64_t>(blocks * unit);
}
