// The file layer's half for POSIX systems other than Linux: every open goes
// by name after a look, since only Linux's O_PATH descriptors can be opened
// again through /proc; a name below a folder is resolved one step at a
// time.
#include "file_io.h"
#include "file_io_posix.h"

int open_beneath(int /*folder*/, const std::filesystem::path& /*name*/,
                 BelowKind /*kind*/) {
  return kNotResolved;
}

// One table of descriptors for every thread.
void use_own_descriptor_table() {}

// No lease can be waited for here: |wait| changes nothing.
OpenOutcome open_regular_file(const FilePlace& place, FileAccess access,
                              bool /*wait*/, FileHandle* file) {
  return open_after_a_look(place, access, file);
}
