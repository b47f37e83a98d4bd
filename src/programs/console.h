// The console or terminal a batch writes to: its lines on standard output,
// its line of progress on standard error while that is a terminal, and a
// drop target's wait for a key before a window of its own closes.
// console_posix.cc and console_win32.cc each implement it for their
// platform.
#ifndef DORV_DEC_CONSOLE_H_
#define DORV_DEC_CONSOLE_H_

#include <string>

// Writes UTF-8 |text| to standard output at once: on a Windows console as
// the characters themselves, elsewhere as its bytes, with each "\n" the
// platform's line end. If standard output is gone there is nowhere left to
// say so.
void write_output(const std::string& text);

// Returns whether standard error is a terminal or a console: the only place
// where a batch writes its line of progress.
bool standard_error_is_terminal();

// Writes UTF-8 |text| to standard error at once, unbuffered, so that nothing
// lags behind the line of progress; on a Windows console as the characters
// themselves. A failure has nowhere to be told.
void write_standard_error(const std::string& text);

// Returns whether the program has a console of its own, as a program that
// Explorer starts has, with a window that closes when it ends, and reads its
// standard input from that console. Never on POSIX.
bool console_of_its_own();

// Waits until a key is pressed on the console, Ctrl-C included, or until a
// termination signal that the caller holds back arrives (see signals.h;
// not one that was pending already). Returns at once when no key can be
// read.
void wait_for_key();

#endif  // DORV_DEC_CONSOLE_H_
