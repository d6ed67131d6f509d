// Child supervision and cleanup: the termination-signal handler, the
// orderly shutdown of the child and the removal of the extraction directory.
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
#include <ctime>

// Nominal time between two polls of a child that is shutting down.
inline constexpr timespec POLL_INTERVAL = {0, 200000000};
// Budget of nominal poll intervals (not a clock reading) before SIGKILL.
inline constexpr time_t GRACE_PERIOD_SECONDS = 5;

// Set by the handler when a termination signal arrives after the payload
// header was accepted; the main flow then abandons unpacking.
extern volatile std::sig_atomic_t termination_requested;
// Set by the handler when a termination signal arrives while the child
// runs (forked, not yet reaped); the launcher then ends with exit code 0.
extern volatile std::sig_atomic_t terminated_while_waiting;
// Set once the child has been reaped, by main's wait or by a poll here,
// always with the termination signals held back, so that no signal is ever
// sent to a reaped (and possibly reused) pid.
extern volatile std::sig_atomic_t child_reaped;

// Installs on_termination_signal for SIGINT, SIGQUIT and SIGTERM.
void install_termination_handler();
// Holds SIGINT, SIGQUIT and SIGTERM back; the previous mask goes to *saved.
void block_termination_signals(sigset_t* saved);
void restore_signal_mask(const sigset_t* saved);
// In a forked child before exec: default actions for the three signals and
// the mask the launcher was started with.
void reset_signals_for_child(const sigset_t* original_mask);

void on_termination_signal(int signal_number, siginfo_t* info, void* context);

// Ends the child, if there is one and it has not been reaped: SIGINT when
// forward_interrupt, polls within the grace budget, SIGKILL when it is
// still there. Then removes the extraction directory if cleanup is armed
// and this run created it. Async-signal-safe; errno is not preserved.
void shutdown_child(bool forward_interrupt);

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
