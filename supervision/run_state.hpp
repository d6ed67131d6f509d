// What supervision reads of the run: the state that the launcher core
// writes (launcher.cpp), the stop settings from the record
// (record_fields.cpp), the removal of the extraction directory
// (extraction_directory.cpp) and the exit code of a failed run. Declared here, on
// the floor below the launcher core, so that supervision needs nothing of
// launcher/; launcher.hpp and extraction_directory.hpp bring it in for
// the rest of the launcher.
#pragma once

#include <csignal>
#include <cstdint>

// Exit code of every launcher failure that has a message.
inline constexpr int EXIT_LAUNCHER_FAILURE = 2;

// Written once by the main flow, read by the termination handler. Both are
// sig_atomic_t so that the handler may read them at any moment.
// child_pid: 0 until a fork has succeeded.
extern volatile std::sig_atomic_t child_pid;
// cleanup_armed: set once the payload header has been accepted.
extern volatile std::sig_atomic_t cleanup_armed;

// The stop settings: whether a termination request reaches the main
// program as the signal that arrived (else as SIGINT), and the seconds it
// is given before it is killed (MOLVEX_GRACE_UNLIMITED: no limit).
bool stop_signal_as_received();
std::uint32_t grace_period_seconds();

// Removes the extraction directory, if this run made it, through the
// descriptor of the temporary directory (never a directory that has taken
// its place), then the levels of the temporary directory that this run
// made, deepest first, where they are empty. Async-signal-safe.
void remove_extraction_directory();
