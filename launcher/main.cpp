// The launcher's entry: unpack the attached application into a fresh
// private directory, run its main program with our arguments, pass
// termination requests and other signals on, clean up and end as the
// program ended. Packed for reuse, it starts the main program from its
// cache entry instead, unpacked by the first run, in its own place.
#include "child.hpp"
#include "extract.hpp"
#include "launch.hpp"
#include "launcher.hpp"
#include "run_end.hpp"
#include "self_service.hpp"
#include "signals.hpp"
#include "temporary_directory.hpp"

int main(int argc, char** argv) {
    occupy_closed_standard_descriptors();
    serve_self_service_request();
    prepare_environment();
    run_from_cache_entry(argc, argv);
    name_extraction_directory();
    install_signal_handlers();
    accept_payload();
    prepare_temporary_directory();
    extract_payload();
    publish_launch_environment(argc, argv);
    RunOutcome outcome = run_main_program(argc, argv);
    end_child_and_clean_up();
    end_run(outcome);
}
