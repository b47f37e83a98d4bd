// A batch of files decoded in one process: every file named, and every file
// of a named folder and of the folders below it, each exactly once. A file
// decoded twice is a file left as it was, so each one is known by which file
// it is (see NodeId), not by the name that reaches it: a folder named
// together with one of its own files or subfolders, two hard links, a link
// to a folder of the tree, another drive letter.
#ifndef DORV_DEC_FILE_BATCH_H_
#define DORV_DEC_FILE_BATCH_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Where a batch's lines go.
struct BatchOutput {
  // Takes one whole line of output, UTF-8, ending in "\n".
  std::function<void(const std::string& line)> line;
  // Told, now and then, how many files are done of the files found so far;
  // may be empty.
  std::function<void(int done, int found)> progress;
};

// What a batch reaches, before anything is decoded.
struct BatchPlan {
  // The files to decode, each once, in the order reached: the names in the
  // order given, a folder's files by name before its subfolders.
  std::vector<std::filesystem::path> files;
  // Folders whose entries could not be read; none of their files is known.
  std::vector<std::filesystem::path> unread_folders;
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

// Decodes with |key| every file that |names| reach (see plan_batch()), one
// after another, each through decode_file_in_place(). Writes to |output| a
// line "NAME: MESSAGE" for each file not decoded, with the tool's own
// message, and for each folder not read; a line for the program folder left
// alone and
// for the entries left alone, if any; then "N decoded, M not decoded.".
// Returns 0 when every file found was decoded, else 1.
// A termination signal (see signals.h) while a file is at stake lets that
// file's outcome settle and starts no other file: the process then ends by
// that signal, as one run of the tool does, unless the signal came just as
// the last file was decoded. Between files nothing is at stake, and one
// ends the process at once. After a file left damaged the signals stay held
// back to the end, so that the status says 1: a pending one only stops the
// batch, the files not started counted as not decoded.
int run_batch(const std::vector<std::filesystem::path>& names,
              const std::filesystem::path& program_folder, std::uint8_t key,
              const BatchOutput& output);

#endif  // DORV_DEC_FILE_BATCH_H_
