// The walk that plans a batch of files decoded in one process: every file
// named, and every file of a named folder and of the folders below it, each
// exactly once. A file decoded twice is a file left as it was, so each one
// is known by which file it is (see FileId in file_io.h), not by the name
// that reaches it: a folder named together with one of its own files or
// subfolders, two hard links, a link to a folder of the tree, another drive
// letter. batch_engine.h decodes what it plans.
#ifndef DORV_DEC_FOLDER_WALK_H_
#define DORV_DEC_FOLDER_WALK_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "batch_system.h"
#include "file_io.h"

// Told, now and then, how many files the walk has found so far.
using FoundFiles = std::function<void(int found)>;

// A folder given by name, whose files a batch found below it.
struct PlannedFolder {
  std::filesystem::path path;  // the name given
  FileId id;                   // which folder that name reached
};

// A folder the walk listed, a folder given or one below it, as it found it.
// Each name is kept once, in the folder it names: a tree 10,000 folders deep
// would otherwise hold 50 million names, each of its files' and folders' whole
// way down (see name_below() and name_reaching(), which make them as needed).
struct TreeFolder {
  int parent = -1;  // an index into BatchPlan::tree; -1 for a folder given
  int depth = 0;    // 0 for a folder given, 1 for one of its subfolders, ...
  // Its own name in |parent|; at depth 0, the name given.
  std::filesystem::path name;
  // How long its name below the folder given is, in the system's own
  // characters, separators included; 0 at depth 0.
  std::size_t length_below = 0;
  bool id_known = false;
  FileId id;
};

// A file a batch is to decode, as the walk found it.
struct PlannedFile {
  // The name given, or for a file found in a folder its own name there.
  std::filesystem::path name;
  // The folder given below which it was found, without links (an index into
  // BatchPlan::folders), and the folder that holds it (an index into
  // BatchPlan::tree); -1 when |name| itself was given.
  int folder = -1;
  int holder = -1;
  bool id_known = false;  // false: the system would not say which it is
  FileId id;
  std::int64_t size = 0;  // its length as the walk found it
};

// What a batch reaches, before anything is decoded.
struct BatchPlan {
  // The files to decode, each once, in the order reached: the names in the
  // order given, a folder's files by name before its subfolders.
  std::vector<PlannedFile> files;
  std::vector<PlannedFolder> folders;
  // Every folder listed below the folders given, and those folders, each
  // after the folder that holds it.
  std::vector<TreeFolder> tree;
  // Folders whose entries could not be read; none of their files is known.
  std::vector<std::filesystem::path> unread_folders;
  // Left alone because the kernel keeps them (see on_kernel_file_system()):
  // folders, named or met inside a folder named (a mount point), none of
  // whose files is decoded or even opened, and files named that lie on
  // such a file system; each by the name that reached it first.
  std::vector<std::filesystem::path> kernel_folders;
  // Left alone inside the folders named: entries that a file manager shows
  // nobody (see FolderEntry::hidden), files and folders, and the links, of
  // any kind, which are not followed. A name given itself is taken whatever
  // it is, a link or hidden, since it was chosen.
  int hidden = 0;
  int links = 0;
  // The name by which the program's own folder, or a file in it, was first
  // reached; empty when it was not.
  std::filesystem::path program_folder_reached;
};

// Returns the name of |file|, found in a folder, below the folder given that
// it was found in ("sub/a.dat"), without that folder's own name.
std::filesystem::path name_below(const BatchPlan& plan,
                                 const PlannedFile& file);

// Returns how long name_below() would be, without making it.
std::size_t length_below(const BatchPlan& plan, const PlannedFile& file);

// Returns the whole name that reached |file|, as lines show it: the name
// given, or the folder given's name and the names below it, joined as
// std::filesystem::path's operator/ joins them.
std::filesystem::path::string_type name_reaching(const BatchPlan& plan,
                                                 const PlannedFile& file);

// Returns the whole name that reached the folder |node| of |tree|.
std::filesystem::path name_reaching(const std::vector<TreeFolder>& tree,
                                    int node);

// Which entries inside the folders named a batch takes; a name given is
// taken whatever it is.
struct WalkRules {
  // Only files whose names end in "." and one of these (on Windows in any
  // case, as its file systems compare names); empty for every file.
  std::vector<std::filesystem::path::string_type> extensions;
  // Hidden entries taken too, files and folders, instead of left alone.
  bool hidden = false;
};

// The way down from a folder given to a folder below it, through descriptors
// kept for the folders on the way, so that a deep tree is walked and decoded
// in time that grows with its size, not with its depth times its size: each
// folder is opened below the one that holds it, by its own name, without
// following a link, and taken only if it is still the folder found, instead
// of from the folder given down by its whole name.
//
// At most |keep| descriptors are kept (at least one: the folder reached),
// whatever the depth: the descriptors a process may hold are few (1024 by
// default), and the engine's threads and the codec's own opens need theirs.
// A folder whose descriptor was let go is opened again from the nearest
// folder above it that is kept, by the names between; the descriptors kept
// are spread so that those gaps are short near the folder reached and
// longer above it, as a walk goes up seldom and down often.
//
// Why this cannot lead out of the folder given: a descriptor kept for a
// folder goes wherever that folder is moved, so it is trusted only while a
// watch on that folder (see MoveWatch) says that it has been neither moved
// nor removed since it was opened below its parent and found still named
// there after the watch began. Every folder on the way is watched, kept or
// not, so a move of any of them out of the tree, or anywhere else, shows
// before the next folder or file is opened through the way; the folders
// below the one moved are then opened again from the nearest one still in
// place, by their names, and what those names reach now is taken only if
// it is the folder found. Where folders cannot be watched, nothing is kept
// from one call to the next: each folder is reached from the folder given.
class FolderChain {
 public:
  FolderChain(const std::vector<TreeFolder>* tree, int keep);

  // Opens, or finds kept, the folder |node| of the tree (at depth 1 or
  // more) below |root|, the folder given that holds it, open. Returns
  // Opened with |*folder| pointing to its descriptor, valid until the next
  // call; NotBelow when a folder on the way is no longer the one found, or
  // a link or a way out stands there; Failed when one cannot be opened
  // (errno tells why: EMFILE when descriptors ran out).
  OpenOutcome reach(int node, const FileHandle& root,
                    const FileHandle** folder);

  // Whether every folder on the way to the one last reached is still where
  // it was found: false once one of them was moved or removed, or when that
  // cannot be told.
  bool in_place();

  // Lets go of every descriptor kept; the next reach() starts again from
  // the folder given.
  void clear() { truncate(0); }

  // Whether folders can be watched, so that a folder reached may be trusted
  // to be in place (see in_place()) by the descriptor reach() gave. The
  // watch takes a descriptor of its own, from the first call on.
  bool trusted();

 private:
  struct Level {
    int node = -1;
    FileHandle held;  // closed: let go, opened again when needed
    int watch = -1;   // -1: not watched, so not trusted past this call
  };

  // Drops the levels that events say were moved, and those below them.
  // Returns false when a level was dropped.
  bool forget_moved();
  void truncate(std::size_t size);
  OpenOutcome open_level(std::size_t index, const FileHandle& above);
  void let_go(std::size_t index);
  void thin();

  const std::vector<TreeFolder>* tree_;
  std::size_t keep_;
  bool watch_tried_ = false;
  bool watching_ = false;
  MoveWatch watch_;
  std::vector<Level> levels_;      // levels_[k]: the folder at depth k + 1
  std::vector<std::size_t> held_;  // the levels kept open, in order
  std::size_t first_unwatched_ = SIZE_MAX;  // the first level not watched
  std::vector<int> moved_;
  std::vector<int> way_;
};

// Finds what decoding |names| reaches under |rules|. |program_folder| is the
// program's own folder: nothing in it is ever planned, known by its identity
// whatever name reaches it; empty for none. |found|, when set, is told the
// files found as the walk goes.
BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const FoundFiles& found, const WalkRules& rules = {});

#endif  // DORV_DEC_FOLDER_WALK_H_
