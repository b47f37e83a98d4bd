// The command-line driver: the tool's whole user interface. It writes the
// banner, checks the arguments, picks the key for the mode number, runs the
// codec once and turns its outcome into at most one message line and the
// exit status. Every message goes to standard output.
#ifndef DORV_DEC_DRIVER_H_
#define DORV_DEC_DRIVER_H_

#include <cstdint>
#include <filesystem>

#include "mode_number.h"
#include "xor_codec.h"

// The character type of the process's arguments and of file names: wide on
// Windows, where only the wide API reaches every file name unchanged.
using NativeChar = std::filesystem::path::value_type;

// Writes the usage line to standard output.
void print_usage();

// Returns the message line written for |status| (nullptr for Ok).
const char* message_for(DecodeStatus status);

// Returns the process exit status for |status|: 0 for Ok, -1 for the usage
// and read-side failures, -2 for the write-side ones. An interrupted run
// ends by its signal instead; -2 is only its fallback.
int exit_status_for(DecodeStatus status);

// The run of the program for the argument count and vector that the process
// received. Returns the exit status: 0, -1 or -2. A run interrupted by a
// termination signal does not return: it ends by that signal once the file
// holds its old content again.
int run_dorv_dec(int argc, const NativeChar* const* argv);

#endif  // DORV_DEC_DRIVER_H_
