// Sets of signals through the public POSIX calls alone.
#include <time.h>

#include "signal_mask.h"

bool ignored_by_caller(int signal) {
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 &&
         action.sa_handler == SIG_IGN;
}

void add_signal(sigset_t* set, int signal) { (void)sigaddset(set, signal); }

// The public calls know of no signal kept from them.
void add_library_signals(sigset_t* /*set*/) {}

void restore_library_actions(const sigset_t& /*set*/) {}

void change_mask(const sigset_t& set, bool block) {
  (void)sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int take_pending(const sigset_t& set) {
  const timespec now{0, 0};
  const int taken = sigtimedwait(&set, nullptr, &now);
  return taken > 0 ? taken : 0;
}

int first_of(const sigset_t& set, const sigset_t& pending) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) == 1 && sigismember(&pending, signal) == 1)
      return signal;
  }
  return 0;
}

void drop_pending(int signal) {
  sigset_t one;
  (void)sigemptyset(&one);
  (void)sigaddset(&one, signal);
  const timespec now{0, 0};
  (void)sigtimedwait(&one, nullptr, &now);
}
