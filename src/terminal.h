// Standard error as a batch uses it: only for its line of progress, and
// only while it is a terminal (a console on Windows). terminal_posix.cc
// and terminal_win32.cc each implement it for their platform.
#ifndef DORV_DEC_TERMINAL_H_
#define DORV_DEC_TERMINAL_H_

#include <string>

// Returns whether standard error is a terminal or a console.
bool standard_error_is_terminal();

// Writes UTF-8 |text| to standard error at once; on a Windows console as
// the characters themselves. A failure has nowhere to be told.
void write_standard_error(const std::string& text);

#endif  // DORV_DEC_TERMINAL_H_
