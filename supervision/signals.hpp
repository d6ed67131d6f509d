// The signal table and the handler (signals.cpp): which signals the
// launcher handles, ignores or leaves at their default action, and the
// caller's signal state handed back before the exec of the main program.
//
// Design: the handler does the shutdown work itself (shutdown_child,
// child.hpp), so its effects happen in the order the signal asks for,
// nested signals included. Everything it reaches is therefore
// async-signal-safe: remove_extraction_directory
// (extraction_directory.cpp) walks the tree with remove_tree_at through
// descriptors with fixed buffers (no allocation, no directory streams, no
// stdio) and removes the temporary directory's levels this run made with
// rmdir; the one report it can write goes out through write(2), and errno
// is saved around it. The main flow may be anywhere (inside malloc, stdio,
// its own removal) when the handler runs; nothing the handler touches is
// shared with those. The main flow learns of a handled signal through the
// flags below and in child.hpp.
#pragma once

#include <csignal>

// Set by the handler, to the signal's number, when a signal that ends an
// unfinished run (the table in signals.cpp) arrives after the payload
// header was accepted and before the child exists; the main flow then
// abandons unpacking and ends by that signal.
extern volatile std::sig_atomic_t termination_requested;

// Notes the dispositions the launcher was started with, then sets up its
// own as the signal table says: on_termination_signal for the signals it
// handles (except any that was ignored at start: it stays ignored), SIGPIPE
// and SIGXFSZ ignored, SIGCHLD at its default action.
void install_signal_handlers();
// Holding back the handled signals: signal_mask.hpp.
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

// The name of a signal of the table ("SIGTERM"); nullptr for the real-time
// signals and those the launcher does not set up.
const char* handled_signal_name(int number);

// What a termination request that arrived as received reaches the main
// program as: SIGINT, or the same signal when the launcher was packed so or
// when SIGINT was ignored at the launcher's start (the main program then
// ignores it too).
int stop_signal_for(int received);
