// The decoding of a planned batch (see plan_batch()), several files at
// once: each file through decode_file_in_place(), with its own lock, on one
// of a few threads, while the buffers in flight stay within a memory
// budget. The lines of output come in the order of the plan whatever order
// the files finish in, so that two runs over one tree print alike.
#ifndef DORV_DEC_BATCH_ENGINE_H_
#define DORV_DEC_BATCH_ENGINE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "folder_walk.h"

// Where a batch stands.
struct BatchProgress {
  int files_done = 0;
  int files_found = 0;
  std::int64_t bytes_done = 0;
  std::int64_t bytes_found = 0;
  bool walking = false;  // still finding the files
};

struct EngineSettings {
  std::uint8_t key = 0;
  int jobs = 1;             // files decoded at once, at least 1
  std::int64_t budget = 0;  // bytes of buffers in flight
};

struct BatchOutput {
  // Takes one whole line of output, UTF-8, ending in "\n".
  std::function<void(const std::string& line)> line;
  // Told, now and then, where the batch stands; may be empty.
  std::function<void(const BatchProgress& progress)> progress;
};

// Decodes with |settings.key| every file of |plan|: a file found in a
// folder by its name below the folder given, without links, and each file
// only if it is still the file found (else "File changed during
// decode."). Writes to |output|: a line "NAME: MESSAGE" for each folder not
// read and each file not decoded, with the tool's own message, or for a
// file that a signal stopped or left unstarted "NAME: Not decoded: stopped
// by a signal."; a line for the program folder left alone, if it was
// reached; a line counting the files never started, if a signal stopped
// the batch; the lines for the entries left alone; then "N decoded, M not
// decoded.". Names are
// quoted where they need to be (see name_quoting.h). Returns 0 when every
// file found was decoded, else 1.
//
// The termination signals are held back from the first file to the end: a
// signal lets every file under way settle (rewritten, or put back as it
// was; a wait for a lock or a lease ends at it) and starts no other. The
// summary is then written, and the process ends by that signal, as one run of
// the tool does; unless a file was left damaged, which only the status 1 can
// report, or the signal stopped nothing, having come just as the last file was
// settled.
int decode_plan(const BatchPlan& plan, const EngineSettings& settings,
                const BatchOutput& output);

// Lists what decode_plan() would do with |plan|, writing nothing to any file:
// the lines for the places left out, then each file that would be decoded
// on a line of its own ("NAME"), or, for a file that the run would refuse as
// it opens it (missing, no regular file, no longer the file found, too
// large, on a file system the kernel keeps, reached again by another name),
// its line "NAME: MESSAGE" as the run would write it; then the lines for the
// entries left alone, and "N to be decoded, M not to be decoded.". Each file
// is opened as the run opens it, but for reading, and without waiting for
// another program's lease (which is asked to break, as the run would).
// Returns 0 when every file found would be decoded, else 1.
int list_plan(const BatchPlan& plan, const BatchOutput& output);

#endif  // DORV_DEC_BATCH_ENGINE_H_
