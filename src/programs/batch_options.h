// The command line of dorv_dec_batch, read GNU style: options may come
// before, between and after the operands, long ones may be shortened to any
// prefix that names one option alone, short ones may be bundled (-nj4), a
// value may follow its option in the same argument (-j4, --jobs=4) or as
// the next one, and "--" ends the options, so that a name or a mode text
// that starts with "-" can follow. "-" alone is an operand.
#ifndef DORV_DEC_BATCH_OPTIONS_H_
#define DORV_DEC_BATCH_OPTIONS_H_

#include <filesystem>
#include <string>

#include "batch_program.h"
#include "native_char.h"

struct BatchOptions {
  // What the options ask of the batch, and the names given after the mode;
  // its key is set from |mode_text| later.
  BatchRequest request;
  // The mode text, read later exactly as dorv_dec reads its own; it holds
  // a number (see parse_batch_options()).
  std::basic_string<NativeChar> mode_text;
  bool names_from_list = false;  // --files0-from was given
  std::filesystem::path list;    // its file; "-" for standard input
  // The root folder may be named (see batch_program.h); refused without.
  bool no_preserve_root = false;
  bool help = false;
  bool version = false;
};

// Reads the options and operands of the argument vector (entry 0, the
// program's name, is not looked at). Returns an empty string when they make
// a run, with |*options| filled; else the message for the usage error,
// one or two lines each ending in "\n", without the hint to --help: among
// them a mode text without a decimal digit where dorv_dec's reading of it
// would start (after white space and one sign), which that reading would
// take as mode 0, as a forgotten mode would be. A run with --help or
// --version needs no operands.
std::string parse_batch_options(int argc, const NativeChar* const* argv,
                                BatchOptions* options);

#endif  // DORV_DEC_BATCH_OPTIONS_H_
