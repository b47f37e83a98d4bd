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
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "signal_mask.h"

#ifndef __GLIBC__
#error "signal_mask_linux.cc sets the GNU C library's sigset_t by hand"
#endif

namespace {

constexpr int kBitsPerWord = 8 * sizeof(unsigned long);

// Whether the caller left |signal| ignored, asked of the kernel itself: the
// library's sigaction() refuses to tell for its own two, which a caller
// (dpkg-buildpackage, for one) may leave ignored. The kernel's struct
// sigaction begins with the handler on every target built here.
bool ignored_by_kernel_action(int signal) {
  unsigned char action[64] = {};  // room for the kernel's struct sigaction
  if (::syscall(SYS_rt_sigaction, signal, nullptr, action, _NSIG / 8) != 0)
    return false;
  void (*handler)(int) = nullptr;
  std::memcpy(&handler, action, sizeof handler);
  return handler == SIG_IGN;
}

// Reads the "SigIgn:" line of /proc/self/status, every ignored signal in
// one hexadecimal mask, into |*mask|. Returns false where /proc is missing
// (a chroot) or the line cannot be read: one read, where asking for each
// signal in turn takes some 50 system calls, the most of a run on a small
// file.
bool read_ignored_mask(unsigned long long* mask) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text + length, sizeof text - 1 - length);
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (length == sizeof text - 1) break;
  }
  (void)::close(fd);
  text[length] = '\0';
  const char* line = std::strstr(text, "\nSigIgn:\t");
  if (line == nullptr) return false;
  char* end = nullptr;
  *mask = std::strtoull(line + 9, &end, 16);
  return end != line + 9 && *end == '\n';
}

}  // namespace

CallerIgnored::CallerIgnored() { all_known_ = read_ignored_mask(&mask_); }

bool CallerIgnored::contains(int signal) const {
  if (!all_known_) return ignored_by_kernel_action(signal);
  return signal >= 1 && signal <= 64 && ((mask_ >> (signal - 1)) & 1U) != 0;
}

void add_signal(sigset_t* set, int signal) {
  set->__val[(signal - 1) / kBitsPerWord] |= 1UL
                                             << ((signal - 1) % kBitsPerWord);
}

void add_library_signals(sigset_t* set, const CallerIgnored& ignored) {
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal) {
    if (!ignored.contains(signal)) add_signal(set, signal);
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
bool any_of(const sigset_t& set, const sigset_t& pending) {
  constexpr int kWords = (_NSIG - 1 + kBitsPerWord - 1) / kBitsPerWord;
  for (int word = 0; word < kWords; ++word) {
    if ((set.__val[word] & pending.__val[word]) != 0) return true;
  }
  return false;
}
