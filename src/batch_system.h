// What a batch of files needs of the operating system beyond the codec's
// file layer: which file or folder a name reaches, a folder's entries, the
// program's own folder. batch_system_posix.cc and batch_system_win32.cc
// each implement it for their platform.
#ifndef DORV_DEC_BATCH_SYSTEM_H_
#define DORV_DEC_BATCH_SYSTEM_H_

#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Which file or folder a name reaches, whatever the name: the device (on
// Windows the volume serial number) and the number of the file on it (the
// inode; on Windows the 128-bit file ID). Two names with one NodeId are one
// file: hard links, another drive letter, a link.
struct NodeId {
  std::uint64_t volume = 0;
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  auto operator<=>(const NodeId&) const = default;
};

enum class NodeKind {
  Missing,  // nothing there, or nothing that can be looked at
  File,     // a regular file
  Folder,
  Other,  // a device, FIFO, socket, ...
};

struct Node {
  NodeKind kind = NodeKind::Missing;
  bool id_known = false;  // false: the system would not say which it is
  NodeId id;
};

// Looks at what |path| names, following links all the way. Returns the
// kind Missing when nothing can be looked at there, and a Node with
// |id_known| false when its kind is known but not which file it is.
Node look_at(const std::filesystem::path& path);

// One entry of a folder, as the listing gives it, without following it.
struct FolderEntry {
  std::filesystem::path path;  // the folder's path and the entry's name
  bool folder = false;         // a folder, or a link to one
  // A link of any kind: a symbolic link; on Windows every reparse point
  // (junctions, symbolic links, mount points).
  bool link = false;
  // What a file manager shows nobody: on Windows the hidden and the system
  // attributes (desktop.ini, Thumbs.db); on POSIX a name that starts with a
  // dot.
  bool hidden = false;
};

// Puts the entries of |folder| into |*entries|, in no particular order, "."
// and ".." left out. Returns false when the folder cannot be read; then
// |*entries| holds nothing.
bool list_folder(const std::filesystem::path& folder,
                 std::vector<FolderEntry>* entries);

// Returns the folder that holds the running program's file, or an empty path
// when the system cannot say.
std::filesystem::path program_folder();

// Returns |path| as UTF-8 for a line of output. On Windows a name that is not
// valid UTF-16 (a lone surrogate) shows U+FFFD in its place.
std::string display_name(const std::filesystem::path& path);

#endif  // DORV_DEC_BATCH_SYSTEM_H_
