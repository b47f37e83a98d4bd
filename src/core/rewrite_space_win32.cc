// The space rule on Windows, where the volume names its file system. The
// free space that the system reports to this process already leaves out
// what its disk quota keeps back.
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "file_io.h"
#include "file_win32.h"
#include "rewrite_space.h"

namespace {

// The file systems known to overwrite a file's blocks in place, so that a
// rewrite needs new blocks only for its holes. Any other may write anew:
// ReFS does (integrity streams, block clones), and a file system that a
// driver or a network redirector adds is not known.
constexpr const wchar_t* kInPlaceFileSystems[] = {L"NTFS", L"FAT", L"FAT32",
                                                  L"exFAT"};

bool overwrites_in_place(HANDLE handle) {
  // Wine names every Unix file system NTFS, copy-on-write ones too: what
  // lies under it is not known.
  if (running_under_wine()) return false;
  wchar_t system[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr,
                                     nullptr, system, MAX_PATH + 1))
    return false;
  for (const wchar_t* known : kInPlaceFileSystems) {
    if (std::wcscmp(system, known) == 0) return true;
  }
  return false;
}

}  // namespace

void measure_rewrite(const FileHandle& file, RewriteNeed* need) {
  *need = RewriteNeed{};
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(handle, FileStandardInfo, &info,
                                    sizeof info))
    return;
  const std::int64_t size = info.EndOfFile.QuadPart;
  if (size <= 0) return;
  std::int64_t needed = size + rewrite_margin(size);
  if (overwrites_in_place(handle)) {
    // A sparse file's allocation is less than its end, by what its holes
    // hold; a rewrite fills them.
    const std::int64_t allocated = info.AllocationSize.QuadPart;
    needed = size > allocated ? size - allocated : 0;
  }
  if (needed == 0) return;
  need->bytes = needed;
  // The volume's serial number names the volume whose free space it is.
  DWORD serial = 0;
  (void)GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr,
                                      nullptr, nullptr, 0);
  need->pools[0] =
      RewriteNeed::PoolRoom{RoomPool{0, serial, 0}, free_space(file)};
  need->pool_count = 1;
}

// Windows takes no blocks ahead of the rewrite.
RoomOutcome take_room_for_rewrite(const FileHandle& /*file*/,
                                  const RewriteNeed& /*need*/) {
  return RoomOutcome::Ready;
}

// NTFS, FAT and exFAT free what a rewrite gives up at once.
void commit_freed_room(const FileHandle& /*file*/) {}
