// Sets of signals on Linux with the GNU C library, which keeps the lowest
// real-time signals (32 and 33) for its threads: 32 cancels a thread, 33
// makes every thread take a new user or group ID together. Its sigaddset()
// and sigprocmask() silently leave them out, yet their default action ends
// the process, so a signal 32 or 33 from outside would end a run part-way
// through a rewrite. They are held back like the rest: their bits are set by
// hand in the library's sigset_t, which is laid out as the kernel's mask,
// and the mask is set with the system call itself.
//
// The batch holds them on every thread too. That is sound because it never
// asks the library for what they serve: it never cancels a thread, and
// never changes its user or group IDs (a setuid() in a process whose threads
// hold 33 would wait for ever for them to take it).
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "signal_mask.h"

#ifndef __GLIBC__
#error "signal_mask_linux.cc sets the GNU C library's sigset_t by hand"
#endif

namespace {

constexpr int kBitsPerWord = 8 * sizeof(unsigned long);

}  // namespace

// Asked of the kernel itself: the library's sigaction() refuses to tell for
// its own two, which a caller (dpkg-buildpackage, for one) may leave
// ignored. The kernel's struct sigaction begins with the handler on every
// target built here. (Reading every ignored signal at once from
// /proc/self/status took longer than asking for each, and under an
// emulator tells the emulator's own.)
bool ignored_by_caller(int signal) {
  unsigned char action[64] = {};  // room for the kernel's struct sigaction
  if (::syscall(SYS_rt_sigaction, signal, nullptr, action, _NSIG / 8) != 0)
    return false;
  void (*handler)(int) = nullptr;
  std::memcpy(&handler, action, sizeof handler);
  return handler == SIG_IGN;
}

void add_signal(sigset_t* set, int signal) {
  set->__val[(signal - 1) / kBitsPerWord] |= 1UL
                                             << ((signal - 1) % kBitsPerWord);
}

void add_library_signals(sigset_t* set) {
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal) {
    if (!ignored_by_caller(signal)) add_signal(set, signal);
  }
}

void restore_library_actions(const sigset_t& set) {
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal) {
    const unsigned long bit = 1UL << ((signal - 1) % kBitsPerWord);
    if ((set.__val[(signal - 1) / kBitsPerWord] & bit) == 0) continue;
    // All zeros is SIG_DFL with no flags and an empty mask, in the kernel's
    // struct sigaction of every target built here.
    const unsigned char action[64] = {};
    (void)::syscall(SYS_rt_sigaction, signal, action, nullptr, _NSIG / 8);
  }
}

void change_mask(const sigset_t& set, bool block) {
  (void)::syscall(SYS_rt_sigprocmask, block ? SIG_BLOCK : SIG_UNBLOCK, &set,
                  nullptr, _NSIG / 8);
}

int take_pending(const sigset_t& set) {
  const timespec now{0, 0};
  const long taken =
      ::syscall(SYS_rt_sigtimedwait, &set, nullptr, &now, _NSIG / 8);
  return taken > 0 ? static_cast<int>(taken) : 0;
}

// The masks compared a word at a time, since the codec asks several times
// for every file.
int first_of(const sigset_t& set, const sigset_t& pending) {
  constexpr int kWords = (_NSIG - 1 + kBitsPerWord - 1) / kBitsPerWord;
  for (int word = 0; word < kWords; ++word) {
    const unsigned long both = set.__val[word] & pending.__val[word];
    if (both != 0) return word * kBitsPerWord + std::countr_zero(both) + 1;
  }
  return 0;
}

void drop_pending(int signal) {
  sigset_t one{};
  add_signal(&one, signal);
  (void)take_pending(one);
}
