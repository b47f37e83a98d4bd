// The calls on sets of signals that the POSIX signal layer (signals_posix.cc)
// is built on. They stand apart because the GNU C library on Linux keeps two
// real-time signals (32 and 33) for its threads and leaves them out of its
// public calls, while their default action still ends the process:
// signal_mask_linux.cc reaches them through the system calls themselves,
// signal_mask_posix.cc is the public API everywhere else.
#ifndef DORV_DEC_SIGNAL_MASK_H_
#define DORV_DEC_SIGNAL_MASK_H_

#include <signal.h>

// Whether |signal| is ignored now, as the caller of this process may have
// left it: asked of the system for that signal alone.
bool ignored_by_caller(int signal);

// Adds |signal| to |*set|, the library's own two included.
void add_signal(sigset_t* set, int signal);

// Adds to |*set| the real-time signals below SIGRTMIN that the C library
// keeps for itself, where it keeps any, but those the caller left ignored:
// asked now, since the library gives them handlers of its own once a second
// thread starts.
void add_library_signals(sigset_t* set);

// Gives the signals of |set| that the C library keeps for itself their
// default action again: the library gives them handlers of its own once a
// second thread starts, and a handler would take one held back instead of
// letting it end the process. Does nothing where the library keeps none.
void restore_library_actions(const sigset_t& set);

// Blocks (|block|) or unblocks every signal of |set| for the calling thread.
void change_mask(const sigset_t& set, bool block);

// Takes one signal of |set| that is pending, the calling thread's own
// first, and returns it; 0 when none is.
int take_pending(const sigset_t& set);

// Returns the lowest signal that is in both |set| and |pending|, or 0.
int first_of(const sigset_t& set, const sigset_t& pending);

// Takes |signal| off the calling thread's, or the process's, pending ones.
void drop_pending(int signal);

#endif  // DORV_DEC_SIGNAL_MASK_H_
