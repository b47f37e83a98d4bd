// The file layer on Windows: the C runtime's descriptors over the system's
// file handles, reached through the wide API at any path length.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "file_io.h"

namespace {

std::size_t clamp_chunk(std::size_t length) {
  return length < kMaxIoChunk ? length : kMaxIoChunk;
}

HANDLE os_handle(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
}

// Returns |path| as an absolute path in the \\?\ form, which the system
// takes as it is, at any length: without it a full path of more than 260
// characters fails wherever the process is not marked as long-path aware or
// the system's policy leaves that mark unused. Device names (\\.\NUL, for
// one) and paths already in that form stay as they are. Returns an empty
// path when the absolute path cannot be made, which no open accepts.
std::wstring long_path_form(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  if (given.empty()) return {};
  // The two calls can race with a change of the working directory; the
  // second then asks for more room, and the result is refused below.
  std::wstring full(GetFullPathNameW(given.c_str(), 0, nullptr, nullptr),
                    L'\0');
  if (full.empty()) return {};
  const DWORD length = GetFullPathNameW(
      given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return {};
  full.resize(length);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

OpenOutcome open_regular_file(const std::filesystem::path& path,
                              FileAccess access, FileHandle* file) {
  const std::wstring name = long_path_form(path);
  if (name.empty()) return OpenOutcome::Failed;
  // Windows refuses to write a file with the read-only attribute to every
  // user. Asking first keeps that true where the attribute is emulated over
  // permission bits that an administrator would pass.
  if (access == FileAccess::Update) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      return OpenOutcome::Failed;
  }
  // The wide API reaches the file whatever characters its name has; the
  // narrow one goes through the ANSI code page and can silently alter it.
  const int flags = (access == FileAccess::Read ? _O_RDONLY : _O_RDWR) |
                    _O_BINARY | _O_NOINHERIT;
  FileHandle opened(_wopen(name.c_str(), flags));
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

namespace {

bool identity_of_handle(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(handle, &info))
    return false;
  identity->device = info.dwVolumeSerialNumber;
  identity->inode =
      (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  identity->size = static_cast<std::int64_t>(
      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  // In units of 100 ns, the full precision Windows keeps.
  const std::uint64_t ticks =
      (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
      info.ftLastWriteTime.dwLowDateTime;
  identity->modified_seconds = static_cast<std::int64_t>(ticks / 10000000);
  identity->modified_nanoseconds =
      static_cast<std::int64_t>(ticks % 10000000 * 100);
  // The change time moves with every write and every change of the file's
  // times, and no program can set it, so an edit that puts the modification
  // time back still shows.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic))
    return false;
  const auto changed = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
  identity->changed_seconds = static_cast<std::int64_t>(changed / 10000000);
  identity->changed_nanoseconds =
      static_cast<std::int64_t>(changed % 10000000 * 100);
  return true;
}

}  // namespace

bool read_identity(const FileHandle& file, FileIdentity* identity) {
  return identity_of_handle(os_handle(file), identity);
}

bool read_path_identity(const std::filesystem::path& path,
                        FileIdentity* identity) {
  const std::wstring name = long_path_form(path);
  if (name.empty()) return false;
  // Opened only to read its attributes, sharing everything.
  const HANDLE handle =
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = identity_of_handle(handle, identity);
  CloseHandle(handle);
  return known;
}

namespace {

// The byte that the lock covers: 2^62, far past the end of any file. A lock
// on Windows keeps every other handle from reading and writing what it
// covers, so one on the data would hold off programs that never ask for it;
// past the end there is nothing to read, and the lock is as advisory as
// flock() is on POSIX.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

LockOutcome lock_file(const FileHandle& file, LockKind kind, bool wait) {
  // The lock belongs to the open file, which every duplicate of the handle
  // shares, and the system lets it go when the last of them is closed.
  const HANDLE handle = os_handle(file);
  if (handle == INVALID_HANDLE_VALUE) return LockOutcome::Unsupported;
  DWORD flags = kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  // The handle is not opened for overlapped I/O, so the call returns only
  // once it has the lock or knows it cannot have it. A console event during
  // the wait ends the process (see signals_win32.cc), since nothing has been
  // written yet.
  OVERLAPPED where{};
  where.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(handle, flags, 0, 1, 0, &where)) return LockOutcome::Locked;
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockOutcome::Busy
                                                : LockOutcome::Unsupported;
}

bool sync_file(const FileHandle& file) { return _commit(file.fd) == 0; }

std::int64_t free_space(const FileHandle& file) {
  // The folder that holds the file, as the system names it now: its volume
  // may be mounted in a folder of another, so the drive letter alone does
  // not tell.
  const HANDLE handle = os_handle(file);
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, name.data(), static_cast<DWORD>(name.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return -1;
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length);  // the room it needs, its terminating null included
  }
  const std::size_t last = name.find_last_of(L'\\');
  if (last == std::wstring::npos) return -1;
  name.resize(last + 1);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
    return -1;
  // What the caller may use: it leaves out what quotas keep back.
  return available.QuadPart > static_cast<ULONGLONG>(INT64_MAX)
             ? INT64_MAX
             : static_cast<std::int64_t>(available.QuadPart);
}
