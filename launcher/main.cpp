// The launcher's entry: unpack the attached application into a fresh
// private directory, run its main program with our arguments, pass
// termination requests and other signals on, clean up and end as the
// program ended.
#include "cache_entry.hpp"
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launch.hpp"
#include "launcher.hpp"
#include "supervision.hpp"

int main(int argc, char** argv) {
    occupy_closed_standard_descriptors();
    prepare_environment();
    // A launcher packed for reuse starts from its cache entry, unpacked by
    // the first run; otherwise every run unpacks afresh.
    bool reuse = reuse_mode();
    if (reuse) {
        name_cache_entry();
    } else {
        name_extraction_directory();
    }
    install_signal_handlers();
    accept_payload();
    if (reuse) {
        use_cache_entry();
    } else {
        prepare_temporary_directory();
        extract_payload();
    }
    publish_launch_environment(argc, argv);
    RunOutcome outcome = run_main_program(argc, argv);
    shutdown_child(false);
    end_run(outcome);
}
