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

#include "file_io.h"

namespace {

std::size_t clamp_chunk(std::size_t length) {
  return length < kMaxIoChunk ? length : kMaxIoChunk;
}

}  // namespace

OpenOutcome open_regular_file(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file) {
  // O_NONBLOCK keeps a FIFO from holding the open until a writer turns up;
  // it changes nothing for the regular files that get past the check below.
  // O_NOCTTY keeps a terminal device from becoming our controlling terminal.
  // A look before the open keeps us from opening a device at all: opening
  // some devices has effects of its own. The fstat() after the open is the
  // check that counts, since the name may change in between.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return OpenOutcome::Failed;
  if (!S_ISREG(info.st_mode)) return OpenOutcome::NotRegular;

  const int flags = (access == FileAccess::Read ? O_RDONLY : O_RDWR) |
                    O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  FileHandle opened(fd);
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

std::int64_t rewrite_space_needed(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return 0;
  const auto size = static_cast<std::int64_t>(info.st_size);
#ifdef __linux__
  // Copy-on-write never overwrites a block in place: every block the
  // rewrite touches is allocated anew before the old one is let go.
  constexpr std::uint32_t kBtrfsMagic = 0x9123683E;
  struct statfs system {};
  // f_type is a signed int on some 32-bit targets; the magic is a bit
  // pattern.
  if (::fstatfs(file.fd, &system) == 0 &&
      static_cast<std::uint32_t>(system.f_type) == kBtrfsMagic)
    return size;
#endif
  // st_blocks counts 512-byte units whatever the file system's block size.
  const std::int64_t allocated =
      static_cast<std::int64_t>(info.st_blocks) * 512;
  return size > allocated ? size - allocated : 0;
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
