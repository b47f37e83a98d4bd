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
};

// What a batch reaches, before anything is decoded.
struct BatchPlan {
  // The files to decode, each once, in the order reached: the names in the
  // order given, a folder's files by name before its subfolders.
  std::vector<PlannedFile> files;
  std::vector<PlannedFolder> folders;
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

// Finds what decoding |names| reaches. |program_folder| is the program's
// own folder:
// nothing in it is ever planned, known by its identity whatever name
// reaches it; empty for none. |output|'s progress, when set, is told the
// files found as the walk goes.
BatchPlan plan_batch(const std::vector<std::filesystem::path>& names,
                     const std::filesystem::path& program_folder,
                     const BatchOutput& output);

// Decodes with |key| every file that |names| reach (see plan_batch()), one
// after another, each through decode_file_in_place(): a file found in a
// folder by its name below the folder given, without links, and each file
// only if it is still the file found (else "File changed during
// decode."). Writes to |output| a line "NAME: MESSAGE" for each file not
// decoded, with the tool's own message, and for each folder not read; a
// line for the program folder left alone and for the entries left alone, if
// any; then "N decoded, M not decoded.". Returns 0 when every file found
// was decoded, else 1.
// A termination signal (see signals.h) while a file is at stake lets that
// file's outcome settle and starts no other file: the process then ends by
// that signal, as one run of the tool does, unless the signal came just as
// the last file was decoded. Between files nothing is at stake, and one
// ends the process at once. After a file left damaged the signals stay held
// back to the end, so that the status says 1: a pending one only stops the
// batch, and a later file's wait for a lock or a lease ends at it with
// nothing written. Each file it stopped or never started then has the line
// "NAME: Not decoded: stopped by a signal." and counts as not decoded.
int run_batch(const std::vector<std::filesystem::path>& names,
              const std::filesystem::path& program_folder, std::uint8_t key,
              const BatchOutput& output);

#endif  // DORV_DEC_FILE_BATCH_H_
