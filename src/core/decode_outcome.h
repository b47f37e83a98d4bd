// What one file's decode came to, as every front end reports it: the line
// of text for each DecodeStatus, the process exit status of a run of the
// tool, and whether the file was left damaged. The command-line driver and
// the batches share this, so that a file's outcome reads the same whichever
// program decoded it.
#ifndef DORV_DEC_DECODE_OUTCOME_H_
#define DORV_DEC_DECODE_OUTCOME_H_

#include "decode_status.h"

// Returns the message line for |status|, ending in "\n"; nullptr for Ok and
// for Interrupted, which the signal that ends the run reports instead.
const char* message_for(DecodeStatus status);

// Returns the process exit status of a run of the tool for |status|: 0 for
// Ok, -1 for the read-side failures, -2 for the write-side ones. An
// interrupted run ends by its signal instead; -2 is only its fallback.
int exit_status_for(DecodeStatus status);

// Returns whether |status| says the file may hold neither its old content
// nor the rewrite. Such an outcome must show in the exit status even when a
// termination signal came, since ending by the signal would say the file is
// as it was.
bool left_damaged(DecodeStatus status);

#endif  // DORV_DEC_DECODE_OUTCOME_H_
