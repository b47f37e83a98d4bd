#include "signals.h"

#include <csignal>

#ifdef _WIN32

#include <windows.h>

#include <atomic>

namespace {

// Ctrl-C and Ctrl-Break reach a console program on a thread of their own;
// the handler leaves a note for the main thread, or, while the main thread
// waits with nothing written, ends the process.
std::atomic<bool> g_interrupted{false};

// Taken by the handler for the whole of its choice, and by
// allow_termination(): once allow_termination(false) has returned, no event
// can end the process any more, not even one whose handler had started.
SRWLOCK g_choice = SRWLOCK_INIT;
bool g_termination_allowed = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  AcquireSRWLockExclusive(&g_choice);
  g_interrupted = true;
  // What the default handler of these events does. The main thread may be
  // in a call that does not return until another process lets go of a lock;
  // ending the process from here ends that call too.
  if (g_termination_allowed) ExitProcess(STATUS_CONTROL_C_EXIT);
  ReleaseSRWLockExclusive(&g_choice);
  return TRUE;
}

}  // namespace

void prepare_signals_for_run() {
  // Fails only without a console, where no such event can come.
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool termination_pending() { return g_interrupted; }

void allow_termination(bool allowed) {
  AcquireSRWLockExclusive(&g_choice);
  g_termination_allowed = allowed;
  ReleaseSRWLockExclusive(&g_choice);
  // An event that came while it was held back ends the process now, as a
  // pending signal does when it is unblocked.
  if (allowed) end_by_pending_signal();
}

void end_by_pending_signal() {
  if (!g_interrupted) return;
  // What the default handler of these events does.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

#else  // POSIX

#include <signal.h>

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

// Adds |signal| to g_held unless the caller set it to be ignored. Linux
// keeps a blocked signal pending even when it is ignored, so an ignored one
// is left unblocked, where it is discarded as it arrives, as the caller
// asked; blocking it would make it look like a request to stop.
void hold_unless_ignored(int signal) {
  struct sigaction action {};
  if (sigaction(signal, nullptr, &action) != 0) return;
  if (action.sa_handler == SIG_IGN) return;
  (void)sigaddset(&g_held, signal);
}

// Blocks or unblocks the held signals. Cannot fail for a valid set.
void block_termination(bool blocked) {
  (void)sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &g_held, nullptr);
}

}  // namespace

void prepare_signals_for_run() {
  // Blocked rather than caught: no handler can run part-way through a system
  // call, and the signal's own default action ends the run once the file is
  // whole again.
  (void)sigemptyset(&g_held);
  for (const int signal : kTerminationSignals) hold_unless_ignored(signal);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    hold_unless_ignored(signal);
#endif
  block_termination(true);
  (void)std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

bool termination_pending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&g_held, signal) == 1 && sigismember(&pending, signal) == 1)
      return true;
  }
  return false;
}

void allow_termination(bool allowed) { block_termination(!allowed); }

void end_by_pending_signal() {
  if (!termination_pending()) return;
  // The dispositions are the defaults here: an ignored signal is never held
  // back, and no handler is ever installed. Unblocking delivers the pending
  // signal before sigprocmask() returns.
  block_termination(false);
}

#endif  // _WIN32
