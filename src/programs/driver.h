// The command-line driver: the tool's whole user interface. It writes the
// banner, checks the arguments, picks the key for the mode number, runs the
// codec once and turns its outcome into at most one message line and the
// exit status. Every message goes to standard output.
#ifndef DORV_DEC_DRIVER_H_
#define DORV_DEC_DRIVER_H_

#include "native_char.h"

// Writes the usage line to standard output.
void print_usage();

// The run of the program for the argument count and vector that the process
// received. Returns the exit status: 0, -1 or -2. A run interrupted by a
// termination signal does not return: it ends by that signal once the file
// holds its old content again.
int run_dorv_dec(int argc, const NativeChar* const* argv);

#endif  // DORV_DEC_DRIVER_H_
