// The drop targets: "decode mode 1.exe" and its siblings, for people without
// a shell. Explorer starts one with the full path of every file and folder
// dropped onto it as its arguments; it decodes them all in this one process
// (see folder_walk.h) with its own mode, never touching its own folder, and
// shows what it could not decode. Every line goes to standard output.
#ifndef DORV_DEC_DROP_TARGET_H_
#define DORV_DEC_DROP_TARGET_H_

#include <cstdint>

#include "native_char.h"

// The run of a drop target of mode |mode| for the argument count and vector
// that the process received. Prints a line on how to use it when no names
// came, else the batch's lines (see run_batch_request()), several files
// decoded at once, with a line of progress rewritten in place during a long
// batch while standard error is a console. Waits for a key before it returns
// when the program has a console of its own, whose window would close with the
// lines unread. Returns the exit status: 0 when every file found was
// decoded, 1 otherwise or when no names came, 2 when nothing was decoded
// because the program's own folder could not be told. Does not return when a
// termination signal ends the batch (see decode_plan()).
int run_drop_target(int argc, const NativeChar* const* argv, std::int32_t mode);

#endif  // DORV_DEC_DROP_TARGET_H_
