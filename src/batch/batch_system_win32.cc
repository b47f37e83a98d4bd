// What a batch needs of Windows: file IDs and folder listings with their
// attributes, through the wide API.
#include <io.h>
#include <windows.h>

#include <string>

#include "batch_system.h"
#include "file_win32.h"

namespace {

// A handle that |close| lets go of when it goes out of scope.
template <BOOL(WINAPI* close)(HANDLE)>
class Owned {
 public:
  explicit Owned(HANDLE handle) : handle_(handle) {}
  ~Owned() {
    if (handle_ != INVALID_HANDLE_VALUE) close(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

namespace {

// Looks at what the system name |name| reaches, as look_at() says; with
// |final_path| given, puts there the final path of what it reached (empty
// when that cannot be told).
Node look_at_name(const std::wstring& name, std::wstring* final_path) {
  Node node;
  if (name.empty()) return node;
  // Opened only to read its attributes, sharing everything, so no program
  // that has the file open is disturbed. A folder opens only with backup
  // semantics; links are followed.
  const Owned<CloseHandle> handle(
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return node;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic,
                                    sizeof basic))
    return node;
  node.kind = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                  ? NodeKind::Folder
              : GetFileType(handle.get()) == FILE_TYPE_DISK ? NodeKind::File
                                                            : NodeKind::Other;
  node.id_known = read_file_id(handle.get(), &node.id);
  LARGE_INTEGER size{};
  if (node.kind == NodeKind::File && GetFileSizeEx(handle.get(), &size))
    node.size = size.QuadPart;
  if (final_path != nullptr) *final_path = final_path_of(handle.get());
  return node;
}

// Whether |final_path| is the final path of the entry |entry| of the folder
// whose final path is |folder|, compared as the file system compares names.
bool is_entry_itself(const std::wstring& final_path, const std::wstring& folder,
                     const std::wstring& entry) {
  const std::wstring own =
      folder + (folder.ends_with(L'\\') ? L"" : L"\\") + entry;
  return CompareStringOrdinal(final_path.data(),
                              static_cast<int>(final_path.size()), own.data(),
                              static_cast<int>(own.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Node look_at(const std::filesystem::path& path) {
  return look_at_name(long_path_form(path), nullptr);
}

bool list_folder(const FileHandle& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  // Listed from where the open folder is now, so it is the folder whose
  // identity the caller knows.
  const std::wstring name =
      final_path_of(reinterpret_cast<HANDLE>(_get_osfhandle(folder.fd)));
  if (name.empty()) return false;
  const std::wstring pattern = name + (name.ends_with(L'\\') ? L"*" : L"\\*");
  WIN32_FIND_DATAW data{};
  const Owned<FindClose> find(FindFirstFileExW(
      pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
      FIND_FIRST_EX_LARGE_FETCH));
  // The root of a drive has no "." or "..", so it may have no entry at all.
  if (find.get() == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring entry = data.cFileName;
    if (entry == L"." || entry == L"..") continue;
    const DWORD attributes = data.dwFileAttributes;
    FolderEntry found;
    found.name = entry;
    found.folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    found.hidden =
        (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    // A reparse point stands for another name (a symbolic link, a junction,
    // a mount point) only when its tag says so; others, such as a cloud
    // file's placeholder, are the file itself.
    found.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                 IsReparseTagNameSurrogate(data.dwReserved0);
    // What it is; a file that cannot be looked at is taken as one, and its
    // open then says why it is not decoded. Wine gives a Unix symbolic link
    // no reparse point, only the attributes of what it leads to: there an
    // entry that is not found where its own name is, is a link.
    if (!found.link) {
      const bool under_wine = running_under_wine();
      std::wstring reached;
      found.node =
          look_at_name(long_path_form(std::filesystem::path(name) / entry),
                       under_wine ? &reached : nullptr);
      if (under_wine && found.node.kind != NodeKind::Missing &&
          !is_entry_itself(reached, name, entry)) {
        found.link = true;
        found.node = Node{};
      }
    }
    entries->push_back(std::move(found));
  } while (FindNextFileW(find.get(), &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    entries->clear();
    return false;
  }
  return true;
}

bool on_kernel_file_system(const FileHandle& /*file*/) { return false; }

std::filesystem::path program_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (int tries = 0; tries < 8; ++tries) {
    const DWORD got = GetModuleFileNameW(nullptr, name.data(),
                                         static_cast<DWORD>(name.size()));
    if (got == 0) return {};
    if (got < name.size()) {
      name.resize(got);
      return std::filesystem::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
  return {};
}

std::string display_name(const std::filesystem::path::string_type& name) {
  const std::wstring& wide = name;
  if (wide.empty()) return {};
  // Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                         static_cast<int>(wide.size()), nullptr,
                                         0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length > 0)
    (void)WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                              static_cast<int>(wide.size()), text.data(),
                              length, nullptr, nullptr);
  return text;
}

// The file layer resolves a name below a folder whole, from where the folder
// is now, whatever its length.
bool fits_one_open(std::size_t /*length*/) { return true; }

int descriptors_free(int at_most) { return at_most; }

bool start_move_watch(MoveWatch* /*watch*/) { return false; }

int watch_folder(const MoveWatch& /*watch*/, const FileHandle& /*folder*/,
                 const FileId& /*id*/) {
  return -1;
}

void stop_watching(const MoveWatch& /*watch*/, int /*number*/) {}

bool read_moves(const MoveWatch& /*watch*/, std::vector<int>* moved) {
  moved->clear();
  return false;
}
