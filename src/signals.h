// How a run treats signals. The termination signals (every signal from
// outside whose default action ends the process: SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1, SIGALRM, the real-time signals and the rest; Ctrl-C and
// Ctrl-Break on Windows) are held back for the whole run and looked at only
// where the codec can still act on them: before the rewrite a run simply ends,
// during it the old content is put back first. Either way the run then ends by
// that same signal, so a shell loop or `find -exec` sees it and stops.
#ifndef DORV_DEC_SIGNALS_H_
#define DORV_DEC_SIGNALS_H_

// Sets the run's signals up; call it first. The termination signals are held
// back (those the caller ignores stay ignored and never interrupt the run), a
// closed standard output cannot end the run (SIGPIPE is ignored: the exit
// status still tells the outcome), and a file-size limit arrives as a failed
// write instead of a signal that would kill the process half way through
// (SIGXFSZ is ignored).
void prepare_signals_for_run();

// Returns whether a termination signal has arrived and is held back. It stays
// held back; asking does not consume it.
bool termination_pending();

// While |allowed|, a termination signal ends the process at once by its
// default action. For waits that may be long and during which nothing has
// been written yet.
void allow_termination(bool allowed);

// Ends the process by the termination signal that is held back, with that
// signal's default action. Returns only when none is.
void end_by_pending_signal();

#endif  // DORV_DEC_SIGNALS_H_
