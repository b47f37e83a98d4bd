// What the Windows file layer and the batch's walk share (see file_win32.h).
#include "file_win32.h"

#include <cstring>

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

bool read_file_id(HANDLE handle, FileId* id) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
    id->volume = info.VolumeSerialNumber;
    static_assert(sizeof info.FileId.Identifier == 2 * sizeof id->low);
    std::memcpy(&id->low, info.FileId.Identifier, sizeof id->low);
    std::memcpy(&id->high, info.FileId.Identifier + sizeof id->low,
                sizeof id->high);
    return true;
  }
  // Some systems refuse the 128-bit ID.
  BY_HANDLE_FILE_INFORMATION fallback{};
  if (!GetFileInformationByHandle(handle, &fallback)) return false;
  id->volume = fallback.dwVolumeSerialNumber;
  id->high = 0;
  id->low =
      (std::uint64_t{fallback.nFileIndexHigh} << 32) | fallback.nFileIndexLow;
  return true;
}

std::wstring final_path_of(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(
        handle, name.data(), static_cast<DWORD>(name.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(length);  // the room it needs, its terminating null included
  }
}
