// What a batch needs of POSIX systems: stat() and readdir(), through the
// descriptor of a folder opened below the one named. What only a system of
// its own can tell is in kernel_file_systems.h's halves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "batch_system.h"
#include "kernel_file_systems.h"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

Node node_of(const struct stat& info) {
  Node node;
  node.kind = S_ISREG(info.st_mode)   ? NodeKind::File
              : S_ISDIR(info.st_mode) ? NodeKind::Folder
                                      : NodeKind::Other;
  node.id_known = true;
  node.id.volume = static_cast<std::uint64_t>(info.st_dev);
  node.id.low = static_cast<std::uint64_t>(info.st_ino);
  if (node.kind == NodeKind::File) node.size = info.st_size;
  return node;
}

}  // namespace

Node look_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Node{};
  Node node = node_of(info);
  node.kernel = name_on_kernel_file_system(path.c_str());
  return node;
}

bool list_folder(const FileHandle& folder, std::vector<FolderEntry>* entries) {
  entries->clear();
  // A descriptor of its own for the listing, which closedir() closes; the
  // caller's stays open for the names below it. A duplicate, not a new
  // open of ".": that would need the right to search the folder, which
  // listing it does not.
  const int own = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  if (!dir) {
    (void)::close(own);
    return false;
  }
  // The duplicate shares the caller's place in the folder.
  ::rewinddir(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry found;
    found.name = name;
    found.hidden = name.front() == '.';
    // Not every file system fills d_type; fstatat() always tells, and
    // fails for every entry of a folder that cannot be searched.
    struct stat info {};
    if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      entries->clear();
      return false;
    }
    found.link = S_ISLNK(info.st_mode);
    if (found.link) {
      struct stat target {};
      found.folder = ::fstatat(folder.fd, name.c_str(), &target, 0) == 0 &&
                     S_ISDIR(target.st_mode);
    } else {
      found.node = node_of(info);
      found.folder = S_ISDIR(info.st_mode);
    }
    entries->push_back(std::move(found));
  }
  if (errno != 0) {
    entries->clear();
    return false;
  }
  return true;
}

bool fits_one_open(std::size_t length) { return length < PATH_MAX; }

int descriptors_free(int at_most) {
  if (at_most <= 0) return 0;
  // Counted by taking them: the lowest numbers free are what the limit
  // leaves, whatever is open above them.
  std::vector<FileHandle> taken;
  taken.emplace_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!taken.back().is_open()) return 0;
  while (static_cast<int>(taken.size()) < at_most) {
    FileHandle more(::fcntl(taken.front().fd, F_DUPFD_CLOEXEC, 0));
    if (!more.is_open()) break;
    taken.push_back(std::move(more));
  }
  return static_cast<int>(taken.size());
}

bool on_kernel_file_system(const FileHandle& file) {
  return descriptor_on_kernel_file_system(file.fd);
}

std::string display_name(const std::filesystem::path::string_type& name) {
  return name;
}
