// What a batch of files needs of the operating system beyond the codec's
// file layer: which file or folder a name reaches, a folder's entries, the
// program's own folder. batch_system_posix.cc and batch_system_win32.cc
// each implement it for their platform, the POSIX half with
// batch_system_linux.cc on Linux and batch_system_generic.cc elsewhere.
#ifndef DORV_DEC_BATCH_SYSTEM_H_
#define DORV_DEC_BATCH_SYSTEM_H_

#include <filesystem>
#include <string>
#include <vector>

#include "file_io.h"

enum class NodeKind {
  Missing,  // nothing there, or nothing that can be looked at
  File,     // a regular file
  Folder,
  Other,  // a device, FIFO, socket, ...
};

struct Node {
  NodeKind kind = NodeKind::Missing;
  bool id_known = false;  // false: the system would not say which it is
  FileId id;
  // A regular file's length as it was looked at, for sizing a batch; 0 for
  // anything else.
  std::int64_t size = 0;
  // On a file system that the kernel keeps (see on_kernel_file_system()),
  // as look_at() tells without opening anything; false where the system
  // cannot say, and always for a folder's entries (see list_folder()),
  // whose file system shows once their folder is open.
  bool kernel = false;
};

// Looks at what |path| names, following links all the way. Returns the
// kind Missing when nothing can be looked at there, and a Node with
// |id_known| false when its kind is known but not which file it is.
Node look_at(const std::filesystem::path& path);

// One entry of a folder, as the listing gives it, without following it.
struct FolderEntry {
  std::filesystem::path name;  // the entry's own name
  bool folder = false;         // a folder, or a link to one
  // A link of any kind: a symbolic link; on Windows every reparse point
  // (junctions, symbolic links, mount points).
  bool link = false;
  // What a file manager shows nobody: on Windows the hidden and the system
  // attributes (desktop.ini, Thumbs.db); on POSIX a name that starts with a
  // dot.
  bool hidden = false;
  // What the entry itself is, a link not followed (for a link, nothing is
  // known).
  Node node;
};

// Puts the entries of the open |folder| (see open_folder() in file_io.h)
// into |*entries|, in no particular order, "." and ".." left out. Returns
// false when the folder cannot be read, or, on POSIX, when an entry in it
// cannot be looked at (a folder that may be listed but not searched, whose
// files could not be opened either); then |*entries| holds nothing. An
// entry removed as the listing goes is left out.
bool list_folder(const FileHandle& folder, std::vector<FolderEntry>* entries);

// Returns whether the open |file| (a file or a folder) lies on a file system
// that the kernel keeps no data on, whose files are its own windows onto the
// running system (proc, sysfs, debugfs, efivarfs and the like): rewriting
// one could change the hardware's or the firmware's settings. False where
// the system cannot say.
bool on_kernel_file_system(const FileHandle& file);

// Whether a name below an open folder |length| characters long is short
// enough for the system to resolve in one call (POSIX: shorter than
// PATH_MAX); a longer one is resolved one step at a time, each step from the
// folder before.
bool fits_one_open(std::size_t length);

// Returns how many more descriptors this thread could open now, counting up
// to |at_most| (each is opened, then all are closed again); |at_most| where
// the system sets no such limit (Windows).
int descriptors_free(int at_most);

// Tells a batch that folders it keeps open were moved or removed, so that
// one moved out of the folder given while a descriptor to it is kept leads
// nowhere: a folder once watched is known to be where it was found until an
// event says otherwise. Linux: inotify, whose events the kernel queues as
// part of the rename or the removal itself, before that call returns.
struct MoveWatch {
  FileHandle events;  // closed: nothing can be watched
};

// Starts |*watch|. Returns false where the system cannot watch folders (not
// Linux, no inotify, no /proc); then no folder kept open may be trusted to
// stay where it was found.
bool start_move_watch(MoveWatch* watch);

// Watches the open |folder|, found as |id|, for being moved or removed.
// Returns a number for it (>= 0), or -1 when it cannot be watched (the
// user's watches used up, no /proc, another folder than |id| reached).
int watch_folder(const MoveWatch& watch, const FileHandle& folder,
                 const FileId& id);

// Stops watching the folder |number| gave.
void stop_watching(const MoveWatch& watch, int number);

// Puts into |*moved| the numbers of the folders moved, renamed or removed
// since the last call (and of any whose watch ended by itself, as at an
// unmount). Returns false when that cannot be told (events were lost, or the
// read failed): every folder watched is then to be taken as moved.
bool read_moves(const MoveWatch& watch, std::vector<int>* moved);

// Returns the folder that holds the running program's file, or an empty path
// when the system cannot say. On Linux from /proc/self/exe, or without /proc
// from the name the program was started by (AT_EXECFN), made absolute and
// canonical as the process started: empty when that name led nowhere then.
std::filesystem::path program_folder();

// Returns |name|, a path's native text, as UTF-8 for a line of output. On
// Windows a name that is not valid UTF-16 (a lone surrogate) shows U+FFFD in
// its place.
std::string display_name(const std::filesystem::path::string_type& name);

#endif  // DORV_DEC_BATCH_SYSTEM_H_
