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
// Expands EXTRACTION_TEMPLATE into extraction_directory; aborts on failure.
void name_extraction_directory();
// Accepts the payload header (or ends the run) and arms the cleanup.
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
