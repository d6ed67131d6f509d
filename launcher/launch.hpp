// The steps of one launch, in the order main takes them.
#pragma once

#include "run_end.hpp"

// Puts /dev/null (close-on-exec) at each of descriptors 0, 1 and 2 that is
// closed: no extracted file and no launcher descriptor can take such a
// number while a message may be written to it, and the main program starts
// with it closed, as it was given.
void occupy_closed_standard_descriptors();
// Drops inherited run-unique values and names this launcher as the parent.
void prepare_environment();
// Reuse mode: starts the main program from the cache entry, which the
// first run unpacks (cache_entry.hpp), in the launcher's place, and does not
// return. Returns at once for a launcher packed for per-run starts, and
// when the cache cannot be used: the start then goes on as a per-run one,
// with the payload accepted and its window at the payload's start. Signals
// keep the caller's dispositions until there is something to clean up:
// use_cache_entry sets the handlers up before it unpacks.
void run_from_cache_entry(int argc, char** argv);
// Expands EXTRACTION_TEMPLATE into extraction_directory; aborts on failure.
void name_extraction_directory();
// Accepts the payload header (or ends the run) and arms the cleanup, once
// per run: a start that reuse mode fell back from has accepted it already.
void accept_payload();
// Publishes MOLVEX_ONEFILE_DIRECTORY, MOLVEX_ORIGINAL_ARGV0 and
// MOLVEX_ONEFILE_UNPACKED.
void publish_launch_environment(int argc, char** argv);
// Starts the main program as a child, waits for it and returns how the
// launcher is to end (run_outcome).
RunOutcome run_main_program(int argc, char** argv);
// Reuse mode: replaces the launcher with the main program (exec). Nothing
// is left to clean up at its end, so no launcher process needs to stay:
// signals reach the main program directly and its end is the caller's to
// see. The entry's lock goes with it.
[[noreturn]] void run_main_program_in_place(int argc, char** argv);
