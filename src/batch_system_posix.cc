// What a batch needs of POSIX systems: stat() and readdir().
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "batch_system.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

}  // namespace

Node look_at(const std::filesystem::path& path) {
  struct stat info {};
  Node node;
  if (::stat(path.c_str(), &info) != 0) return node;
  node.kind = S_ISREG(info.st_mode)   ? NodeKind::File
              : S_ISDIR(info.st_mode) ? NodeKind::Folder
                                      : NodeKind::Other;
  node.id_known = true;
  node.id.volume = static_cast<std::uint64_t>(info.st_dev);
  node.id.low = static_cast<std::uint64_t>(info.st_ino);
  return node;
}

bool list_folder(const std::filesystem::path& folder,
                 std::vector<FolderEntry>* entries) {
  entries->clear();
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry found;
    found.path = folder / name;
    found.hidden = name.front() == '.';
    // Not every file system fills d_type; lstat() always tells.
    struct stat info {};
    if (::lstat(found.path.c_str(), &info) == 0) {
      found.link = S_ISLNK(info.st_mode);
      found.folder = S_ISDIR(info.st_mode);
      if (found.link) {
        struct stat target {};
        found.folder =
            ::stat(found.path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
      }
    }
    entries->push_back(std::move(found));
  }
  if (errno != 0) {
    entries->clear();
    return false;
  }
  return true;
}

std::filesystem::path program_folder() {
  std::error_code error;
  const std::filesystem::path self =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

std::string display_name(const std::filesystem::path& path) {
  return path.native();
}
