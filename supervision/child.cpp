#include "child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "error_description.hpp"
#include "payload_symbols.h"
#include "run_state.hpp"
#include "signal_mask.hpp"
#include "supervision_messages.hpp"

volatile std::sig_atomic_t child_reaped = 0;
volatile std::sig_atomic_t child_status_known = 0;
volatile std::sig_atomic_t child_status = 0;

namespace {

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
    char unknown[UNKNOWN_ERROR_CAPACITY];
    append(error_description(error_number, unknown));
    line[length++] = '\n';
    for (std::size_t written = 0; written < length;) {
        ssize_t result = write(STDERR_FILENO, line + written, length - written);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) return;
        written += static_cast<std::size_t>(result);
    }
}

enum class PollResult { running, gone, failed };

// One WNOHANG poll, repeated on EINTR. Reaping and noting it happen with
// the handled signals held back for the same reason as in signal_child.
PollResult poll_child() {
    for (;;) {
        sigset_t saved;
        block_handled_signals(&saved);
        if (child_reaped) {
            restore_signal_mask(&saved);
            return PollResult::gone;
        }
        int status = 0;
        pid_t result = waitpid(child_pid, &status, WNOHANG);
        int error_number = errno;
        if (result == child_pid) note_child_reaped(status);
        // Gone without a status: somebody else reaped it.
        if (result < 0 && error_number == ECHILD) child_reaped = 1;
        restore_signal_mask(&saved);

        if (result == 0) return PollResult::running;
        if (result > 0 || error_number == ECHILD) return PollResult::gone;
        if (error_number == EINTR) continue;
        report_waitpid_failure(error_number);
        return PollResult::failed;
    }
}

// The time from now until deadline on the monotonic clock, into *left;
// false once the deadline has passed.
bool time_until(const timespec& deadline, timespec* left) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left->tv_sec = deadline.tv_sec - now.tv_sec;
    left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_nsec += 1000000000;
        --left->tv_sec;
    }
    return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

// Waits for the child within the grace period, woken by its end: a poll,
// then, while it runs, a wait for SIGCHLD of at most the time left, and a
// poll again (one poll for 0 s; no end without a limit). The period ends
// at a fixed reading of the monotonic clock, so the signals that cut a
// wait short (those passed on, a SIGCHLD of another kind) cannot stretch
// it.
//
// SIGCHLD is held back before the first poll: a child that ends after that
// poll leaves its SIGCHLD pending, and sigtimedwait returns at once. Left
// at its default action and not held back, SIGCHLD would be discarded as
// it is sent. A SIGCHLD that means something else (the child stopped, a
// stale one from before) only costs one more poll. A wait for a signal
// rather than a pidfd: it needs no descriptor (there may be none to
// spare), and every kernel has it. The previous mask, SIGCHLD's pending
// state aside, is back when this returns.
PollResult wait_within_grace_period() {
    const std::uint32_t grace = grace_period_seconds();
    const bool unlimited = grace == MOLVEX_GRACE_UNLIMITED;
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &child_signal, &saved);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (!unlimited) deadline.tv_sec += static_cast<time_t>(grace);

    PollResult result = poll_child();
    while (result == PollResult::running) {
        timespec left;
        if (!unlimited && !time_until(deadline, &left)) break;
        // Returns on SIGCHLD, at the timeout (EAGAIN) or after a handler
        // ran (EINTR); the poll tells which mattered.
        sigtimedwait(&child_signal, nullptr, unlimited ? nullptr : &left);
        result = poll_child();
    }
    restore_signal_mask(&saved);
    return result;
}

}  // namespace

void note_child_reaped(int wait_status) {
    child_status = wait_status;
    child_status_known = 1;
    child_reaped = 1;
}

void signal_child(int signal_number) {
    sigset_t saved;
    block_handled_signals(&saved);
    if (child_pid != 0 && !child_reaped) kill(child_pid, signal_number);
    restore_signal_mask(&saved);
}

void shutdown_child(int forward_signal) {
    if (child_pid != 0 && !child_reaped) {
        if (forward_signal != 0) signal_child(forward_signal);
        // Still there after the grace budget, or a poll failed: kill it. The
        // killed child is reaped by main's wait.
        if (wait_within_grace_period() != PollResult::gone) signal_child(SIGKILL);
    }
    if (cleanup_armed) remove_extraction_directory();
}

void end_child_and_clean_up() { shutdown_child(0); }
