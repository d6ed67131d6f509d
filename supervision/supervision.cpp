#include "supervision.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"

volatile std::sig_atomic_t termination_requested = 0;
volatile std::sig_atomic_t terminated_while_waiting = 0;
volatile std::sig_atomic_t child_reaped = 0;

namespace {

void termination_signal_set(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGTERM);
}

// perror("waitpid") in the form perror prints, but through write(2): perror
// uses stdio, which the handler may have interrupted.
void report_waitpid_failure(int error_number) {
    char line[256];
    std::size_t length = 0;
    auto append = [&](const char* text) {
        for (; *text != '\0' && length < sizeof line - 1; ++text) line[length++] = *text;
    };
    append(LABEL_WAITPID);
    append(": ");
    // strerrordesc_np gives the untranslated text without locks or
    // allocation; the launcher never sets a locale, so this is what perror
    // would print.
    if (const char* description = strerrordesc_np(error_number)) {
        append(description);
    } else {
        char number[16];
        int digits = 0;
        unsigned value = error_number < 0 ? 0u - static_cast<unsigned>(error_number)
                                          : static_cast<unsigned>(error_number);
        do {
            number[digits++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        append("Unknown error ");
        if (error_number < 0) append("-");
        while (digits > 0) {
            char digit[2] = {number[--digits], '\0'};
            append(digit);
        }
    }
    line[length++] = '\n';
    for (std::size_t written = 0; written < length;) {
        ssize_t result = write(STDERR_FILENO, line + written, length - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return;
        written += static_cast<std::size_t>(result);
    }
}

// Sends signal_number to the child unless it has been reaped. The check and
// the kill happen with the termination signals held back, so a nested run
// cannot reap the child between them.
void signal_child(int signal_number) {
    sigset_t saved;
    block_termination_signals(&saved);
    if (child_pid != 0 && !child_reaped) kill(child_pid, signal_number);
    restore_signal_mask(&saved);
}

enum class PollResult { running, gone, failed };

// One WNOHANG poll, repeated on EINTR. Reaping and noting it happen with
// the termination signals held back for the same reason as in signal_child.
PollResult poll_child() {
    for (;;) {
        sigset_t saved;
        block_termination_signals(&saved);
        if (child_reaped) {
            restore_signal_mask(&saved);
            return PollResult::gone;
        }
        pid_t result = waitpid(child_pid, nullptr, WNOHANG);
        int error_number = errno;
        if (result == child_pid || (result < 0 && error_number == ECHILD)) child_reaped = 1;
        restore_signal_mask(&saved);

        if (result == 0) return PollResult::running;
        if (result > 0 || error_number == ECHILD) return PollResult::gone;
        if (error_number == EINTR) continue;
        report_waitpid_failure(error_number);
        return PollResult::failed;
    }
}

// Waits for the child within the grace budget: a first poll, then rounds of
// poll and sleep until 25 sleeps have used up the budget (26 polls, 25
// sleeps at most). The budget counts nominal intervals, so a sleep cut short
// by a signal still costs a whole interval, and a poll repeated after EINTR
// costs nothing.
PollResult wait_within_grace_period() {
    PollResult result = poll_child();
    timespec budget = {0, 0};
    while (result == PollResult::running) {
        result = poll_child();
        if (result != PollResult::running) break;
        nanosleep(&POLL_INTERVAL, nullptr);
        budget.tv_nsec += POLL_INTERVAL.tv_nsec;
        budget.tv_sec += POLL_INTERVAL.tv_sec + budget.tv_nsec / 1000000000;
        budget.tv_nsec %= 1000000000;
        if (budget.tv_sec == GRACE_PERIOD_SECONDS) break;
    }
    return result;
}

}  // namespace

void block_termination_signals(sigset_t* saved) {
    sigset_t three;
    termination_signal_set(&three);
    sigprocmask(SIG_BLOCK, &three, saved);
}

void restore_signal_mask(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

void reset_signals_for_child(const sigset_t* original_mask) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    restore_signal_mask(original_mask);
}

void install_termination_handler() {
    // No SA_RESTART: a wait that the handler interrupts must fail with EINTR
    // so the main flow looks again. No SA_NODEFER: the signal being handled
    // stays held back until its run of shutdown_child is over, while a
    // signal of another kind may nest.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGQUIT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void on_termination_signal(int, siginfo_t* info, void*) {
    int saved_errno = errno;
    if (cleanup_armed) termination_requested = 1;
    if (child_pid != 0 && !child_reaped) terminated_while_waiting = 1;
    // The terminal's interrupt and quit keys signal the whole foreground
    // group, the child included: it has its own copy and gets nothing more.
    bool forward_interrupt = info == nullptr || info->si_code != SI_KERNEL;
    shutdown_child(forward_interrupt);
    errno = saved_errno;
}

void shutdown_child(bool forward_interrupt) {
    if (child_pid != 0 && !child_reaped) {
        if (forward_interrupt) signal_child(SIGINT);
        // Still there after the grace budget, or a poll failed: kill it. The
        // killed child is reaped by main's wait.
        if (wait_within_grace_period() != PollResult::gone) signal_child(SIGKILL);
    }
    if (cleanup_armed) remove_extraction_directory();
}
