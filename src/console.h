// The console a drop target writes to and waits on: its lines, whether they
// show on a console, and the wait for a key before a window of its own
// closes. console_posix.cc and console_win32.cc each implement it for their
// platform.
#ifndef DORV_DEC_CONSOLE_H_
#define DORV_DEC_CONSOLE_H_

#include <string>

// Writes UTF-8 |text| to standard output at once: on a Windows console as
// the characters themselves, elsewhere as its bytes, with each "\n" the
// platform's line end. If standard output is gone there is nowhere left to
// say so.
void write_output(const std::string& text);

// Returns whether standard output is a console or a terminal, where a line
// rewritten in place with "\r" shows as one line.
bool output_is_console();

// Returns whether the program has a console of its own, as a program that
// Explorer starts has, with a window that closes when it ends, and reads its
// standard input from that console. Never on POSIX.
bool console_of_its_own();

// Waits until a key is pressed on the console. Returns at once when no key
// can be read.
void wait_for_key();

#endif  // DORV_DEC_CONSOLE_H_
