// The file layer on Windows: the C runtime's descriptors over the system's
// file handles, reached through the wide API at any path length.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "file_io.h"
#include "file_win32.h"

namespace {

HANDLE os_handle(const FileHandle& file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
}

// The name by which the system reaches |place|, in the \\?\ form: below a
// folder, from where that folder is now, which |folder| then holds (its
// final path; empty for a name alone). Reparse points on the way are
// followed; what the name reaches is known by its final path and its
// identity.
struct SystemName {
  std::wstring name;
  std::wstring folder;
};

SystemName system_name(const FilePlace& place) {
  if (place.folder == nullptr) return {long_path_form(place.name), {}};
  std::wstring folder = final_path_of(os_handle(*place.folder));
  if (folder.empty() || place.name.empty()) return {};
  std::wstring name =
      long_path_form(std::filesystem::path(folder) / place.name);
  return {std::move(name), std::move(folder)};
}

// Whether what |handle| has open lies where |name| says: for a name below a
// folder, its final path below that folder's. A link on the way (a junction
// or a symbolic link swapped in on Windows, or a Unix symbolic link, which
// Wine shows as the folder or file it leads to) would lead elsewhere.
bool stays_below(HANDLE handle, const SystemName& name) {
  return name.folder.empty() || lies_below(final_path_of(handle), name.folder);
}

}  // namespace

OpenOutcome open_regular_file(const FilePlace& place, FileAccess access,
                              bool wait, FileHandle* file) {
  // The system's own open waits for an oplock to be broken; no flag of
  // ours shortens that.
  (void)wait;
  const SystemName system = system_name(place);
  const std::wstring& name = system.name;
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
  if (!stays_below(os_handle(opened), system)) return OpenOutcome::NotBelow;
  struct _stat64 info {};
  if (_fstat64(opened.fd, &info) != 0) return OpenOutcome::Failed;
  if ((info.st_mode & _S_IFMT) != _S_IFREG) return OpenOutcome::NotRegular;
  *file = std::move(opened);
  return OpenOutcome::Opened;
}

OpenOutcome open_folder(const FilePlace& place, FileHandle* folder) {
  const SystemName system = system_name(place);
  const std::wstring& name = system.name;
  if (name.empty()) return OpenOutcome::Failed;
  // A folder opens only with backup semantics; reading its entries and
  // attributes is all that is asked, and every other program may go on.
  const HANDLE handle =
      CreateFileW(name.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return OpenOutcome::Failed;
  if (!stays_below(handle, system)) {
    CloseHandle(handle);
    return OpenOutcome::NotBelow;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    return OpenOutcome::NotRegular;
  }
  // A descriptor, as every FileHandle holds, which closes the handle.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY);
  if (fd < 0) {
    CloseHandle(handle);
    return OpenOutcome::Failed;
  }
  *folder = FileHandle(fd);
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
      !GetFileInformationByHandle(handle, &info) ||
      !read_file_id(handle, &identity->id))
    return false;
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

bool read_place_identity(const FilePlace& place, FileIdentity* identity) {
  const SystemName system = system_name(place);
  const std::wstring& name = system.name;
  if (name.empty()) return false;
  // Opened only to read its attributes, sharing everything.
  const HANDLE handle =
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Resolved as an open resolves it: a name that leads out of its folder
  // reaches no file there.
  const bool known =
      stays_below(handle, system) && identity_of_handle(handle, identity);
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

// A process's threads share its handle table, and nothing here contends
// for it the way a POSIX descriptor table's lock does.
void use_own_descriptor_table() {}

bool sync_file(const FileHandle& file) { return _commit(file.fd) == 0; }

std::int64_t free_space(const FileHandle& file) {
  // The folder that holds the file, as the system names it now: its volume
  // may be mounted in a folder of another, so the drive letter alone does
  // not tell.
  std::wstring name = final_path_of(os_handle(file));
  const std::size_t last = name.find_last_of(L'\\');
  if (last == std::wstring::npos) return -1;
  name.resize(last + 1);
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(name.c_str(), &available, &total, nullptr))
    return -1;
  // A volume of no size at all says nothing of its room: under Wine, a FUSE
  // file system that reports no blocks, as fusefat does.
  if (total.QuadPart == 0) return -1;
  // What the caller may use: it leaves out what quotas keep back.
  return available.QuadPart > static_cast<ULONGLONG>(INT64_MAX)
             ? INT64_MAX
             : static_cast<std::int64_t>(available.QuadPart);
}
