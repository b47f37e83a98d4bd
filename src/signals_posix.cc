// Termination signals on POSIX systems: held back by blocking them, never by
// catching them, so that no handler can run part-way through a system call
// and the signal's own default action ends the run once the file is whole.
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <csignal>
#include <cstring>

#include "signals.h"

namespace {

// Every signal that another process (or the kernel, for a limit or a
// timer) may send and whose default action ends the process. Left out:
// SIGKILL and SIGSTOP, which cannot be held back; the signals a fault in the
// program itself raises (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS),
// which must end it where it stands; and SIGPIPE and SIGXFSZ, which are
// ignored instead (see prepare_signals_for_run()). The real-time signals are
// added at run time, since their range is the C library's to choose.
constexpr int kTerminationSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGIO
    SIGIO,
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// The termination signals that this run holds back: all of the above that
// the caller did not set to be ignored. Written once, before anything else.
sigset_t g_held;

// The GNU C library keeps the lowest real-time signals (32 and 33 on Linux)
// for its threads, and its sigaddset() and sigprocmask() silently leave them
// out. Their default action still ends the process, and a program of one
// thread has no use for them, so they are held back like the rest: their
// bits are set by hand in the library's sigset_t, which is laid out as the
// kernel's mask, and the mask is set with the system call itself.
#if defined(__linux__) && defined(__GLIBC__)
constexpr int kBitsPerWord = 8 * sizeof(unsigned long);

void add_signal(sigset_t* set, int signal) {
  set->__val[(signal - 1) / kBitsPerWord] |= 1UL
                                             << ((signal - 1) % kBitsPerWord);
}

void change_mask(int how) {
  (void)::syscall(SYS_rt_sigprocmask, how, &g_held, nullptr, _NSIG / 8);
}

// Takes one held-back signal that is pending, this thread's own first, and
// returns it, or 0 when none is. The system call itself, which takes the
// library's two as well.
int take_held() {
  const timespec now{0, 0};
  const long taken =
      ::syscall(SYS_rt_sigtimedwait, &g_held, nullptr, &now, _NSIG / 8);
  return taken > 0 ? static_cast<int>(taken) : 0;
}

// Whether any signal of |pending| is held back: the masks compared a word
// at a time, since the codec asks several times for every file.
bool any_held(const sigset_t& pending) {
  constexpr int kWords = (_NSIG - 1 + kBitsPerWord - 1) / kBitsPerWord;
  for (int word = 0; word < kWords; ++word) {
    if ((g_held.__val[word] & pending.__val[word]) != 0) return true;
  }
  return false;
}

// Whether the caller left |signal| ignored. The library's sigaction()
// refuses to tell for its own two, which a caller (dpkg-buildpackage, for
// one) may leave ignored, so the system call is asked. The kernel's struct
// sigaction begins with the handler on every target built here.
bool ignored_by_caller(int signal) {
  unsigned char action[64] = {};  // room for the kernel's struct sigaction
  if (::syscall(SYS_rt_sigaction, signal, nullptr, action, _NSIG / 8) != 0)
    return false;
  void (*handler)(int) = nullptr;
  std::memcpy(&handler, action, sizeof handler);
  return handler == SIG_IGN;
}
#else
void add_signal(sigset_t* set, int signal) { (void)sigaddset(set, signal); }

bool has_signal(const sigset_t& set, int signal) {
  return sigismember(&set, signal) == 1;
}

void change_mask(int how) { (void)sigprocmask(how, &g_held, nullptr); }

int take_held() {
  const timespec now{0, 0};
  const int taken = sigtimedwait(&g_held, nullptr, &now);
  return taken > 0 ? taken : 0;
}

bool any_held(const sigset_t& pending) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (has_signal(g_held, signal) && has_signal(pending, signal)) return true;
  }
  return false;
}

bool ignored_by_caller(int signal) {
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 &&
         action.sa_handler == SIG_IGN;
}
#endif

// Adds |signal| to g_held unless the caller set it to be ignored. Linux
// keeps a blocked signal pending even when it is ignored, so an ignored one
// is left unblocked, where it is discarded as it arrives, as the caller
// asked; blocking it would make it look like a request to stop.
void hold_unless_ignored(int signal) {
  if (!ignored_by_caller(signal)) add_signal(&g_held, signal);
}

}  // namespace

void prepare_signals_for_run() {
  (void)sigemptyset(&g_held);
  for (const int signal : kTerminationSignals) hold_unless_ignored(signal);
#if defined(__linux__) && defined(__GLIBC__) && defined(__SIGRTMIN)
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal)
    hold_unless_ignored(signal);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    hold_unless_ignored(signal);
#endif
  (void)std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

namespace {

// Whether this thread holds the signals back already. The mask is each
// thread's own, and a thread starts with its creator's, so a thread that
// never asked may hold them too: it asks once, and the codec's call for
// every further file of a batch costs no system call.
thread_local bool t_holding = false;

}  // namespace

void hold_termination_signals() {
  if (t_holding) return;
  change_mask(SIG_BLOCK);
  t_holding = true;
}

bool termination_pending() {
  sigset_t pending;
  (void)sigemptyset(&pending);
  if (sigpending(&pending) != 0 || !any_held(pending)) return false;
  // A signal sent to one thread (tgkill, pthread_kill) is pending for that
  // thread alone: the other threads would not see it, and it would be lost
  // with the thread when it ends, before the hold ends on the first thread.
  // So it is taken and sent again to the process, where every thread sees
  // it and the thread that ends the hold is ended by it. One that was the
  // process's already goes back where it was. Only while a signal waits to
  // end the run, which then stops soon.
  if (const int signal = take_held(); signal != 0)
    (void)::kill(::getpid(), signal);
  return true;
}

bool termination_pending_after_a_pause() {
  // Short enough that a stop seems at once, long enough to cost nothing.
  const timespec step{0, 10000000};  // 10 ms
  (void)::nanosleep(&step, nullptr);
  return termination_pending();
}

void end_by_pending_signal() {
  // The dispositions are the defaults here: an ignored signal is never held
  // back, and no handler is ever installed. Unblocking delivers a pending
  // signal before the call returns.
  change_mask(SIG_UNBLOCK);
  t_holding = false;
}
