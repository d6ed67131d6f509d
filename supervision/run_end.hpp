// How the launcher ends (run_end.cpp): as its main program ended, or, for
// a run that fails or is interrupted before the main program starts, with
// what it made removed.
#pragma once

// How the launcher ends, from how its main program ended: exit with
// exit_code when signal is 0, else end through signal (exit_code is then
// the fallback, 128 + signal).
struct RunOutcome {
    int exit_code;
    int signal;
};

// The exit-status rule: the main program's exit code when it exited, its
// signal (fallback 128 + N) when a signal ended it, EXIT_LAUNCHER_FAILURE
// when its end is not known (the wait failed).
RunOutcome run_outcome(bool status_known, int wait_status);

// Ends the launcher as outcome says. A signal is raised with its default
// action restored and unblocked, and with the core-file limit at 0: the
// main program left its own core file where it could, and the launcher adds
// none.
[[noreturn]] void end_run(RunOutcome outcome);

// Ends a failed run with exit code 2 after its message has been written,
// removing the extraction directory first if this run created it: a failed
// start leaves nothing behind below the temporary directory.
[[noreturn]] void end_failed_run();

// Ends the run when a handled signal arrived while the payload was
// unpacked: removes what was extracted, then ends by that signal, as the
// main program would have; a message names the signal, except after the
// terminal's keys (SIGINT, SIGQUIT) and its hangup (SIGHUP).
[[noreturn]] void abandon_unpacking();
