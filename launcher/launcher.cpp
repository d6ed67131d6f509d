#include "launcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_description.hpp"
#include "extraction_directory.hpp"
#include "messages.hpp"
#include "run_end.hpp"
#include "signals.hpp"
#include "size_text.hpp"

char extraction_directory[PATH_CAPACITY];
char main_program_path[PATH_CAPACITY];

volatile std::sig_atomic_t child_pid = 0;
volatile std::sig_atomic_t cleanup_armed = 0;
volatile std::sig_atomic_t extraction_directory_created = 0;

void join_text(char* buffer, std::size_t capacity, const char* first, const char* separator, const char* second) {
    int length = std::snprintf(buffer, capacity, "%s%s%s", first, separator, second);
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) std::abort();
}

void report_error(const char* label, int error_number) {
    std::fprintf(stderr, "%s: %s\n", label, error_description(error_number));
}

void end_failed_run() {
    remove_extraction_directory();
    std::exit(EXIT_LAUNCHER_FAILURE);
}

namespace {

// The signal's name, "SIGTERM", or its number where it has none (the
// real-time signals): "signal 40". buffer has room for that.
const char* signal_name(int number, char (&buffer)[32]) {
    if (const char* name = handled_signal_name(number)) return name;
    static constexpr char PREFIX[] = "signal ";
    std::memcpy(buffer, PREFIX, sizeof PREFIX - 1);
    *put_decimal(buffer + sizeof PREFIX - 1, static_cast<unsigned>(number)) = '\0';
    return buffer;
}

}  // namespace

void abandon_unpacking() {
    // The handler has removed what existed when it ran; this removal covers
    // whatever the main flow created after that.
    remove_extraction_directory();
    int number = termination_requested;
    // The terminal's keys and its hangup need no word: the user pressed the
    // key, or nobody is there to read it. A signal from another program
    // (a service manager's SIGTERM) is named, for its log.
    if (number != SIGINT && number != SIGQUIT && number != SIGHUP) {
        char name[32];
        std::fprintf(stderr, MSG_UNPACK_INTERRUPTED, signal_name(number, name));
    }
    // Ended by that same signal, as the main program would have been: a
    // shell stops its loop or script on a job that died of SIGINT.
    end_run({128 + number, number});
}
