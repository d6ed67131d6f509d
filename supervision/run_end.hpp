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
