// How the launcher ends: as its main program ended, so that whoever started
// it (a shell, a script, a service manager) sees what it would have seen
// had it started the main program directly. A shell, for one, stops a
// script on Ctrl-C only when its job died of SIGINT.
#include "run_end.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_state.hpp"
#include "signals.hpp"
#include "size_text.hpp"
#include "supervision_messages.hpp"

RunOutcome run_outcome(bool status_known, int wait_status) {
    if (!status_known) return {EXIT_LAUNCHER_FAILURE, 0};
    if (WIFEXITED(wait_status)) return {WEXITSTATUS(wait_status), 0};
    if (WIFSIGNALED(wait_status)) return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status)};
    return {EXIT_LAUNCHER_FAILURE, 0};
}

void end_run(RunOutcome outcome) {
    if (outcome.signal != 0) {
        std::fflush(nullptr);
        rlimit core;
        if (getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = 0;
            setrlimit(RLIMIT_CORE, &core);
        }
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(outcome.signal, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, outcome.signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(outcome.signal);
        // Still here: the signal does not end a process by default.
    }
    std::exit(outcome.exit_code);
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
