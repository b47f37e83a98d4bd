// What the Windows file layer and the batch's walk share (see file_win32.h).
#include "file_win32.h"

#include <winioctl.h>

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

namespace {

// Under Wine: fills |*device| with the Unix device number of the file that
// |handle| is, which Wine puts in the first half of the file's object ID
// (the inode number in the second). Returns false when it cannot be read.
bool read_wine_device(HANDLE handle, std::uint64_t* device) {
  FILE_OBJECTID_BUFFER object{};
  DWORD got = 0;
  if (!DeviceIoControl(handle, FSCTL_GET_OBJECT_ID, nullptr, 0, &object,
                       sizeof object, &got, nullptr) ||
      got < sizeof object.ObjectId)
    return false;
  static_assert(sizeof object.ObjectId >= sizeof *device);
  std::memcpy(device, object.ObjectId, sizeof *device);
  return true;
}

}  // namespace

bool read_file_id(HANDLE handle, FileId* id) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  // Wine gives the 128-bit ID its inode number in the lower half, and every
  // Unix mount without a drive letter of its own the serial number 0, so two
  // files on two such mounts would be one: the device tells them apart.
  if (running_under_wine()) {
    FILE_ID_INFO info{};
    std::uint64_t device = 0;
    if (!GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) ||
        !read_wine_device(handle, &device))
      return false;
    id->volume = info.VolumeSerialNumber;
    std::memcpy(&id->low, info.FileId.Identifier, sizeof id->low);
    id->high = device;
    return true;
  }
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

bool lies_below(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  // A root such as \\?\Z:\ ends in the separator; any other folder's path
  // must go on with one.
  if (!folder.ends_with(L'\\') && path[folder.size()] != L'\\') return false;
  return CompareStringOrdinal(path.data(), static_cast<int>(folder.size()),
                              folder.data(), static_cast<int>(folder.size()),
                              TRUE) == CSTR_EQUAL;
}

bool running_under_wine() {
  static const bool under_wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr &&
           GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
}

std::wstring wide_of_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(
      CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(),
                              static_cast<int>(text.size()), wide.data(),
                              length);
  return wide;
}
