// dorv_dec_batch: decodes many files in one command, several at once, each
// file once (see folder_walk.h and batch_engine.h), with the options of
// batch_options.h. Every line goes to standard output; standard error gets
// only the line of progress, while it is a terminal. The drop targets run
// the same batch with their mode built in.
#ifndef DORV_DEC_BATCH_PROGRAM_H_
#define DORV_DEC_BATCH_PROGRAM_H_

#include <cstdint>
#include <filesystem>
#include <vector>

#include "folder_walk.h"
#include "native_char.h"

// One batch to run, as the command line or a drop asked for it.
struct BatchRequest {
  std::vector<std::filesystem::path> names;
  std::uint8_t key = 0;
  WalkRules rules;
  // Files decoded at once; 0 for the default: the processors this process
  // may run on, lowered so that the largest files found fit the memory
  // budget together.
  int jobs = 0;
  bool dry_run = false;  // list the files instead of decoding them
};

// The memory budget of a batch: half of the memory this process may use
// (see usable_memory() and default_budget()).
std::int64_t batch_memory_budget();

// Plans |request| and decodes what it reaches (see decode_plan()), with
// the program's own folder and the kernel's file systems left alone, or for
// a dry run writes the lines for what is left alone, each file that would
// be decoded on a line of its own and the counts, opening no file for
// writing. Returns 0 when every file found was decoded (or would be), else
// 1; 2, with a line that says so and nothing planned, when the program's
// own folder cannot be told (see program_folder()); does not return when a
// termination signal stops the batch.
int run_batch_request(const BatchRequest& request);

// The run of dorv_dec_batch for the argument count and vector that the
// process received. Returns the exit status: as run_batch_request(), or 2
// for a usage error (a mode text without a number among them, see
// parse_batch_options()), a list of names that cannot be read, or a name
// that reaches the root folder without --no-preserve-root, with no file
// opened; 0 after --help or --version.
int run_batch_program(int argc, const NativeChar* const* argv);

#endif  // DORV_DEC_BATCH_PROGRAM_H_
