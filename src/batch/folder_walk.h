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

#include "file_io.h"

// Where a batch's lines go.
struct BatchOutput {
  // Takes one whole line of output, UTF-8, ending in "\n".
  std::function<void(const std::string& line)> line;
  // Told, now and then, how many files are done of the files found so far;
  // may be empty.
  std::function<void(int done, int found)> progress;
};

// A folder given by name, whose files a batch found below it.
struct PlannedFolder {
  std::filesystem::path path;  // the name given
  FileId id;                   // which folder that name reached
};

// A file a batch is to decode, as the walk found it.
struct PlannedFile {
  std::filesystem::path path;  // the name that reached it, as lines show it
  // The folder given (an index into BatchPlan::folders) below which |below|
  // names it, without links; -1 when |path| itself was given.
  int folder = -1;
  std::filesystem::path below;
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

// Which entries inside the folders named a batch takes; a name given is
// taken whatever it is.
struct WalkRules {
  // Only files whose names end in "." and one of these (on Windows in any
  // case, as its file systems compare names); empty for every file.
  std::vector<std::filesystem::path::string_type> extensions;
  // Hidden entries taken too, files and folders, instead of left alone.
  bool hidden = false;
};

// Finds what decoding |names| reaches under |rules|. |program_folder| is the
// program's own folder: nothing in it is ever planned, known by its identity
// whatever name reaches it; empty for none. |output|'s progress, when set, is
// told the files found as the walk goes.
BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const BatchOutput& output, const WalkRules& rules = {});

#endif  // DORV_DEC_FOLDER_WALK_H_
