// Termination on Windows: console events reach a console program on a thread
// of their own, where a handler decides what each one does.
#include <windows.h>

#include <atomic>

#include "signals.h"

namespace {

// Set once an event has come that asks the program to stop.
std::atomic<bool> g_interrupted{false};

// Taken by the handler for the whole of its choice, and by the main thread
// when it starts or ends the hold: once hold_termination_signals() has
// returned, no event can end the process any more, not even one whose
// handler had started.
SRWLOCK g_choice = SRWLOCK_INIT;
bool g_held = false;

BOOL WINAPI on_console_event(DWORD event) {
  // Closing the console window, a logoff and a shutdown end the process as
  // soon as the handler returns, or when the system stops waiting for it
  // (about 5 s for a closing window): this is the POSIX SIGHUP.
  const bool closing = event == CTRL_CLOSE_EVENT ||
                       event == CTRL_LOGOFF_EVENT ||
                       event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing)
    return FALSE;
  AcquireSRWLockExclusive(&g_choice);
  g_interrupted = true;
  // What the default handler does. The main thread may be in a call that
  // does not return until another process lets go of a lock; ending the
  // process from here ends that call too.
  if (!g_held) ExitProcess(STATUS_CONTROL_C_EXIT);
  ReleaseSRWLockExclusive(&g_choice);
  // A file is at stake. The main thread ends the process itself once the
  // outcome is settled; returning first would let the system cut the
  // rewrite short, so this thread waits for that end.
  if (closing) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void prepare_signals_for_run() {
  // Fails only without a console, where no such event can come.
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

void hold_termination_signals() {
  AcquireSRWLockExclusive(&g_choice);
  g_held = true;
  ReleaseSRWLockExclusive(&g_choice);
}

bool termination_pending() { return g_interrupted; }

bool termination_pending_after_a_pause() {
  Sleep(10);
  return termination_pending();
}

void end_by_pending_signal() {
  AcquireSRWLockExclusive(&g_choice);
  g_held = false;
  const bool interrupted = g_interrupted;
  ReleaseSRWLockExclusive(&g_choice);
  // What the default handler of these events does.
  if (interrupted) ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}
