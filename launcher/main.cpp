// The launcher's entry: unpack the attached application into a fresh
// private directory, run its main program with our arguments, pass
// termination requests on, clean up and end with the program's exit code.
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launch.hpp"
#include "supervision.hpp"

int main(int argc, char** argv) {
    prepare_environment();
    name_extraction_directory();
    install_termination_handler();
    accept_payload();
    prepare_temporary_directory();
    extract_payload();
    publish_launch_environment(argc, argv);
    int exit_code = run_main_program(argc, argv);
    shutdown_child(false);
    return exit_code;
}
