// The launcher's entry: unpack the attached application into a fresh
// private directory, run its main program with our arguments, pass
// termination requests and other signals on, clean up and end as the
// program ended.
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launch.hpp"
#include "supervision.hpp"

int main(int argc, char** argv) {
    occupy_closed_standard_descriptors();
    prepare_environment();
    name_extraction_directory();
    install_signal_handlers();
    accept_payload();
    prepare_temporary_directory();
    extract_payload();
    publish_launch_environment(argc, argv);
    RunOutcome outcome = run_main_program(argc, argv);
    shutdown_child(false);
    end_run(outcome);
}
