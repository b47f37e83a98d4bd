#include "signals.h"

#include <algorithm>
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

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

// Blocks or unblocks the termination signals. Cannot fail for a valid set.
void block_termination(bool blocked) {
  const sigset_t set = termination_set();
  (void)sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void prepare_signals_for_run() {
  // Blocked rather than caught: no handler can run part-way through a system
  // call, and a signal that the caller set to be ignored is still discarded
  // as it arrives, as the caller asked.
  block_termination(true);
  (void)std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
  (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
}

bool termination_pending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return std::ranges::any_of(kTerminationSignals, [&](int signal) {
    return sigismember(&pending, signal) == 1;
  });
}

void allow_termination(bool allowed) { block_termination(!allowed); }

void end_by_pending_signal() {
  if (!termination_pending()) return;
  // The dispositions are the defaults here: a signal that was ignored never
  // becomes pending, and no handler is ever installed. Unblocking delivers
  // the pending signal before sigprocmask() returns.
  block_termination(false);
}

#endif  // _WIN32
