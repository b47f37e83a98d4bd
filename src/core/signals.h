// How a run treats signals. The termination signals are every signal from
// outside whose default action ends the process: SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the rest; on Windows,
// Ctrl-C, Ctrl-Break and the closing of the console window, a logoff or a
// shutdown. They are held back only while a file is at stake: from the moment
// the run holds the file's lock until its outcome is settled. Before that,
// one ends the run at once, since nothing has been written. While they are
// held back the codec looks at them where it can still act: before the
// rewrite a run simply stops, during it the old content is put back first.
// Then the run ends by that same signal, so that a shell loop or `find
// -exec` sees it and stops too, unless the file was left damaged, which only
// the exit status may report.
#ifndef DORV_DEC_SIGNALS_H_
#define DORV_DEC_SIGNALS_H_

// Sets the run's signals up; call it first. A closed standard output cannot
// end the run (SIGPIPE is ignored: the exit status still tells the outcome),
// and a file-size limit arrives as a failed write instead of a signal that
// would kill the process half way through (SIGXFSZ is ignored). The
// termination signals keep their actions until hold_termination_signals().
void prepare_signals_for_run();

// From now on, a termination signal no longer ends the process: it is held
// back until end_by_pending_signal(), or until the process exits. Signals the
// caller set to be ignored stay ignored and never count as a request to stop.
void hold_termination_signals();

// Returns whether a termination signal has arrived and is held back. It stays
// held back; asking does not consume it.
bool termination_pending();

// Sleeps for one step of a wait that polls, a few milliseconds, and returns
// termination_pending(). A wait made of such steps ends at a termination
// signal even while the signals are held back.
bool termination_pending_after_a_pause();

// Ends the hold: a termination signal that came while it lasted ends the
// process now, by that signal's default action. Returns only when none came.
void end_by_pending_signal();

#endif  // DORV_DEC_SIGNALS_H_
