// Child supervision and cleanup: the signal handler and the signal table
// (signals.cpp), the orderly shutdown of the child (supervision.cpp), the
// removal of the extraction directory (remove_tree.cpp) and the way the
// launcher ends (run_end.cpp).
//
// Design: the handler does the shutdown work itself, so its effects happen
// in the order the signal asks for, nested signals included. Everything it
// reaches is therefore async-signal-safe: remove_extraction_directory
// (extraction_directory.cpp) walks the tree with remove_tree_at through
// descriptors with fixed buffers (no allocation, no directory streams, no
// stdio) and removes the temporary directory's levels this run made with
// rmdir; the one report it can write goes out through write(2), and errno
// is saved around it. The main flow may be anywhere (inside malloc, stdio,
// its own removal) when the handler runs; nothing the handler touches is
// shared with those. The main flow learns of a handled signal through the
// flags below.
#pragma once

#include <sys/stat.h>

#include <csignal>

// Set by the handler, to the signal's number, when a signal that ends an
// unfinished run (the table in signals.cpp) arrives after the payload
// header was accepted and before the child exists; the main flow then
// abandons unpacking and ends by that signal.
extern volatile std::sig_atomic_t termination_requested;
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

// Notes the dispositions the launcher was started with, then sets up its
// own as the signal table says: on_termination_signal for the signals it
// handles (except any that was ignored at start: it stays ignored), SIGPIPE
// and SIGXFSZ ignored, SIGCHLD at its default action.
void install_signal_handlers();
// Holds back every signal that has the handler; the previous mask goes to
// *saved.
void block_handled_signals(sigset_t* saved);
void restore_signal_mask(const sigset_t* saved);
// In a process of the launcher's that goes on without exec (the sweep's),
// with the handled signals held back: every signal of the table gets the
// disposition the launcher was started with (ignored or default), then the
// mask becomes original_mask.
void restore_caller_signal_state(const sigset_t* original_mask);
// The same just before the exec of the main program, in the forked child
// or the launcher itself, with the handled signals held back. The exec
// sets every handled signal to its default action by itself, so only the
// signals the launcher ignores or leaves at their default are set here (a
// few calls where the other way takes one per signal, some fifty); a
// handled signal that arrives before the exec gets its default action all
// the same, from the handler (on_termination_signal). The main program
// starts with the signal state its caller gave. original_mask nullptr: the
// mask is the caller's still (nothing was held back).
void restore_caller_signal_state_for_exec(const sigset_t* original_mask);
// Whether install_signal_handlers has run: until then no signal has the
// handler, and holding back the handled signals holds back nothing.
bool signal_handlers_installed();

// The handler of every handled signal, the termination signals and those
// passed on alike; what it does depends on the signal and on the phase of
// the run (the table in signals.cpp).
void on_termination_signal(int signal_number, siginfo_t* info, void* context);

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

// Sends signal_number to the child unless it has been reaped. The check and
// the kill happen with the handled signals held back, so a nested run cannot
// reap the child between them. Async-signal-safe.
void signal_child(int signal_number);

// The name of a signal of the table ("SIGTERM"); nullptr for the real-time
// signals and those the launcher does not set up.
const char* handled_signal_name(int number);

// What a termination request that arrived as received reaches the main
// program as: SIGINT, or the same signal when the launcher was packed so or
// when SIGINT was ignored at the launcher's start (the main program then
// ignores it too).
int stop_signal_for(int received);

// Ends the child, if there is one and it has not been reaped: forward_signal
// first unless it is 0, waits for its end within the grace period
// (grace_period_seconds, run_state.hpp, from this call on the monotonic
// clock; a poll that reaps the child notes its wait status), SIGKILL when it
// is still there. Then removes the extraction directory if cleanup is armed
// and this run created it. Async-signal-safe; errno is not preserved.
void shutdown_child(int forward_signal);

// Removes the directory name below dir_fd (AT_FDCWD: name is a path) and
// everything below it, never following a symbolic link (name itself
// included), and without a limit on the depth or more than a few open
// descriptors. A directory of this user that cannot be listed or emptied for
// lack of permission gets the owner's read, write and search bits first.
// With expected, name must be that directory (device and inode), else
// nothing is touched. Returns 0 when every entry was removed and the
// removal of name was attempted, -1 when name could not be opened as a
// directory or an entry could not be examined or removed (the walk stops
// there; deeper directories may have been moved up into name by then).
// Async-signal-safe and re-entrant.
int remove_tree_at(int dir_fd, const char* name, const struct stat* expected);
int remove_tree(const char* path);

// renameat2 with RENAME_NOREPLACE: moves from to to unless something
// stands at to (then -1 with errno EEXIST). Where the kernel or the file
// system lacks the flag, a look at to and a plain rename, which replaces
// nothing but a folder emptied in between (rename_entry.cpp). 0 or -1 with
// errno set. Async-signal-safe.
int rename_no_replace(int from_dir_fd, const char* from, int to_dir_fd, const char* to);

// renameat2 with RENAME_EXCHANGE of the entries first and second below
// dir_fd. Where the kernel or the file system lacks the flag, three renames
// through the free name aside: second's name is empty for a moment, never
// holds anything half-made, and a failure puts back what was moved.
// Should first's name be taken in that moment, what stood at second stays
// at aside. 0 or -1 with errno set. Async-signal-safe.
int exchange_folders(int dir_fd, const char* first, const char* second, const char* aside);
