// The main program's process as the launcher sees it (child.cpp): whether
// it has been reaped and how it ended, signals sent to it, and its orderly
// shutdown, which the termination handler runs itself (signals.hpp says
// why, and why all of it is async-signal-safe).
#pragma once

#include <csignal>

// Set once the child has been reaped, by main's wait or by a poll here,
// always with the handled signals held back, so that no signal is ever sent
// to a reaped (and possibly reused) pid. child_status_known tells whether
// that reaping collected the child's wait status, and child_status holds it.
extern volatile std::sig_atomic_t child_reaped;
extern volatile std::sig_atomic_t child_status_known;
extern volatile std::sig_atomic_t child_status;

// Notes that the child has been reaped with this wait status. Call it with
// the handled signals held back.
void note_child_reaped(int wait_status);

// Sends signal_number to the child unless it has been reaped. The check and
// the kill happen with the handled signals held back, so a nested run cannot
// reap the child between them. Async-signal-safe.
void signal_child(int signal_number);

// Ends the child, if there is one and it has not been reaped: forward_signal
// first unless it is 0, waits for its end within the grace period
// (grace_period_seconds, run_state.hpp, from this call on the monotonic
// clock; a poll that reaps the child notes its wait status), SIGKILL when it
// is still there. Then removes the extraction directory if cleanup is armed
// and this run created it. Async-signal-safe; errno is not preserved.
void shutdown_child(int forward_signal);

// The launcher's cleanup once its child is gone, or was never started:
// shutdown_child with no signal to pass on. The extraction directory goes
// if cleanup is armed; a child that a failed wait left unreaped gets the
// grace period, then SIGKILL, first.
void end_child_and_clean_up();
