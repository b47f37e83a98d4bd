#include "file_io.h"

#include <cerrno>
#include <climits>
#include <csignal>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// One system call moves at most this much. Linux stops a single read or
// write at just under 2 GiB and the Windows C runtime takes an int count, so
// larger requests are split by the callers' loops.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

std::size_t clamp_chunk(std::size_t length) {
  return length < kMaxChunk ? length : kMaxChunk;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close_file(this);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { close_file(this); }

#ifdef _WIN32

OpenOutcome open_regular_file(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file) {
  // Windows refuses to write a file with the read-only attribute to every
  // user. Asking first keeps that true where the attribute is emulated over
  // permission bits that an administrator would pass.
  if (access == FileAccess::Update) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      return OpenOutcome::Failed;
  }
  // The wide API reaches the file whatever characters its name has; the
  // narrow one goes through the ANSI code page and can silently alter it.
  const int flags = (access == FileAccess::Read ? _O_RDONLY : _O_RDWR) |
                    _O_BINARY | _O_NOINHERIT;
  FileHandle opened(_wopen(path.c_str(), flags));
  if (!opened.is_open()) return OpenOutcome::Failed;
  struct _stat64 info {};
  if (_fstat64(opened.fd, &info) != 0) return OpenOutcome::Failed;
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return OpenOutcome::NotRegular;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}

std::int64_t file_size(const FileHandle& file) {
  return _lseeki64(file.fd, 0, SEEK_END);
}

std::int64_t read_at(const FileHandle& file, void* bytes, std::size_t length,
                     std::int64_t offset) {
  if (_lseeki64(file.fd, offset, SEEK_SET) != offset) return -1;
  return _read(file.fd, bytes, static_cast<unsigned>(clamp_chunk(length)));
}

std::int64_t write_at(const FileHandle& file, const void* bytes,
                      std::size_t length, std::int64_t offset) {
  if (_lseeki64(file.fd, offset, SEEK_SET) != offset) return -1;
  return _write(file.fd, bytes, static_cast<unsigned>(clamp_chunk(length)));
}

bool close_file(FileHandle* file) {
  if (!file->is_open()) return true;
  const int fd = file->fd;
  file->fd = -1;
  return _close(fd) == 0;
}

void ignore_file_size_signal() {}

#else  // POSIX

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

void ignore_file_size_signal() {
#ifdef SIGXFSZ
  // Cannot fail for a valid signal number and a plain disposition.
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

#endif  // _WIN32
