// The calls on sets of signals that the POSIX signal layer (signals_posix.cc)
// is built on. They stand apart because the GNU C library on Linux keeps two
// real-time signals (32 and 33) for its threads and leaves them out of its
// public calls, while their default action still ends the process:
// signal_mask_linux.cc reaches them through the system calls themselves,
// signal_mask_posix.cc is the public API everywhere else.
#ifndef DORV_DEC_SIGNAL_MASK_H_
#define DORV_DEC_SIGNAL_MASK_H_

#include <signal.h>

// Which signals the caller of this process left ignored when it started it.
class CallerIgnored {
 public:
  // Asks the system: where it can tell them all at once, once.
  CallerIgnored();
  bool contains(int signal) const;

 private:
  // Signals 1 to 64, one bit each, when |all_known_|; else each is asked of
  // the system in turn.
  unsigned long long mask_ = 0;
  bool all_known_ = false;
};

// Adds |signal| to |*set|, the library's own two included.
void add_signal(sigset_t* set, int signal);

// Adds to |*set| the real-time signals below SIGRTMIN that the C library
// keeps for itself, where it keeps any, but those in |ignored|.
void add_library_signals(sigset_t* set, const CallerIgnored& ignored);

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

// Whether any signal of |set| is in |pending|.
bool any_of(const sigset_t& set, const sigset_t& pending);

#endif  // DORV_DEC_SIGNAL_MASK_H_
