// What the file layer's POSIX half (file_io_posix.cc) shares with the half
// that knows its system: file_io_linux.cc on Linux, file_io_generic.cc on
// the other POSIX systems. Each of those defines open_regular_file() and
// use_own_descriptor_table() (file_io.h), and open_beneath() below.
#ifndef DORV_DEC_FILE_IO_POSIX_H_
#define DORV_DEC_FILE_IO_POSIX_H_

#include <filesystem>

#include "file_io.h"

// open() and openat(), asked again when a signal cuts them short.
int open_retrying(const char* name, int flags);
int openat_retrying(int folder, const char* name, int flags);

// What open_below() opens: a descriptor that only names what it reaches
// (O_PATH, Linux's: no device's open runs, no FIFO waits, no lease is
// broken), or a folder, for listing and for the names below it.
enum class BelowKind { Name, Folder };

// Opens |name|, relative to the open |folder|, as |kind| says, following no
// link on the way, the last step's included, and never leaving |folder|.
// Returns the descriptor, or -1 with errno set: ELOOP or EXDEV where a link
// or a way out of the folder stands on the name's way.
int open_below(int folder, const std::filesystem::path& name, BelowKind kind);

// What open_beneath() returns when it left the name to open_below()'s own
// walk, one step at a time.
constexpr int kNotResolved = -2;

// open_below() in one call, where the system resolves a whole name beneath a
// folder without links (Linux's openat2()): the descriptor, or -1 with errno
// set; kNotResolved where the system cannot (no such call, one refused, a
// name too long for one call).
int open_beneath(int folder, const std::filesystem::path& name, BelowKind kind);

// The outcome for an open that failed with errno as it is.
OpenOutcome failed_open();

// The flags of an open for |access|.
int access_flags(FileAccess access);

// Opens |place| by its name after a look at what the name leads to (see
// open_regular_file()), where no descriptor can name a file without
// opening it.
OpenOutcome open_after_a_look(const FilePlace& place, FileAccess access,
                              FileHandle* file);

#endif  // DORV_DEC_FILE_IO_POSIX_H_
