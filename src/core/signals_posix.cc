// Termination signals on POSIX systems: held back by blocking them, never by
// catching them, so that no handler can run part-way through a system call
// and the signal's own default action ends the run once the file is whole.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <csignal>

#include "signal_mask.h"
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

// The termination signals that this run holds back. Written once, before
// anything else.
sigset_t g_held;

}  // namespace

void prepare_signals_for_run() {
  (void)sigemptyset(&g_held);
  // Those the caller left ignored are held back too, and a blocked signal
  // stays pending even when it is ignored: termination_pending() drops such
  // a one when it finds it, as it would have been dropped, rather than ask
  // at every start whether each of some fifty signals is ignored.
  for (const int signal : kTerminationSignals) add_signal(&g_held, signal);
  add_library_signals(&g_held);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    add_signal(&g_held, signal);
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
  change_mask(g_held, true);
  t_holding = true;
}

bool termination_pending() {
  sigset_t pending;
  (void)sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  // Each pending one that the caller ignores asks nothing of the run, and
  // is dropped; the pending set is read again after each, at most once a
  // signal.
  for (int looked = 0;; ++looked) {
    const int signal = first_of(g_held, pending);
    if (signal == 0 || looked == NSIG) return false;
    if (!ignored_by_caller(signal)) break;
    drop_pending(signal);
    (void)sigemptyset(&pending);
    if (sigpending(&pending) != 0) return false;
  }
  // A signal sent to one thread (tgkill, pthread_kill) is pending for that
  // thread alone: the other threads would not see it, and it would be lost
  // with the thread when it ends, before the hold ends on the first thread.
  // So it is taken and sent again to the process, where every thread sees
  // it and the thread that ends the hold is ended by it. One that was the
  // process's already goes back where it was. Only while a signal waits to
  // end the run, which then stops soon.
  if (const int signal = take_pending(g_held); signal != 0)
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
  // back, and no handler is ever installed but the C library's own, which
  // gives way to the default now. Unblocking delivers a pending signal
  // before the call returns.
  restore_library_actions(g_held);
  change_mask(g_held, false);
  t_holding = false;
}
