// Sets of signals through the public POSIX calls alone.
#include <time.h>

#include "signal_mask.h"

CallerIgnored::CallerIgnored() {
  // The public calls tell one signal at a time.
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN)
      mask_ |= 1ULL << (signal - 1);
  }
  all_known_ = true;
}

bool CallerIgnored::contains(int signal) const {
  return all_known_ && signal >= 1 && signal <= 64 &&
         ((mask_ >> (signal - 1)) & 1U) != 0;
}

void add_signal(sigset_t* set, int signal) { (void)sigaddset(set, signal); }

// The public calls know of no signal kept from them.
void add_library_signals(sigset_t* /*set*/, const CallerIgnored& /*ignored*/) {}

void restore_library_actions(const sigset_t& /*set*/) {}

void change_mask(const sigset_t& set, bool block) {
  (void)sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int take_pending(const sigset_t& set) {
  const timespec now{0, 0};
  const int taken = sigtimedwait(&set, nullptr, &now);
  return taken > 0 ? taken : 0;
}

bool any_of(const sigset_t& set, const sigset_t& pending) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&set, signal) == 1 && sigismember(&pending, signal) == 1)
      return true;
  }
  return false;
}
