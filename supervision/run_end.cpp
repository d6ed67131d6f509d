// How the launcher ends: as its main program ended, so that whoever started
// it (a shell, a script, a service manager) sees what it would have seen
// had it started the main program directly. A shell, for one, stops a
// script on Ctrl-C only when its job died of SIGINT.
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run_end.hpp"
#include "run_state.hpp"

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
