// The steps of one launch, in the order main takes them.
#pragma once

// Drops inherited run-unique values and names this launcher as the parent.
void prepare_environment();
// Expands EXTRACTION_TEMPLATE into extraction_directory; aborts on failure.
void name_extraction_directory();
// Accepts the payload header (or ends the run) and arms the cleanup.
void accept_payload();
// Publishes MOLVEX_ONEFILE_DIRECTORY and MOLVEX_ORIGINAL_ARGV0.
void publish_launch_environment(int argc, char** argv);
// Starts the main program as a child, waits for it and returns the exit code.
int run_main_program(int argc, char** argv);
