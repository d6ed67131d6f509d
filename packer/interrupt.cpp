/*
 * A handler stores the latest termination signal in a flag and, while a child is registered,
 * passes it on to that child. Other code polls the flag and gives up by itself. At the end the
 * default action is restored and the signal raised again, so that the parent process sees a death
 * by signal.
 */
#include "interrupt.hpp"

#include <signal.h>

#include <cerrno>
#include <csignal>

namespace molvex {

namespace {

volatile std::sig_atomic_t received_signal = 0;
volatile std::sig_atomic_t forward_to = 0;

void record_signal(int signal_number) {
    received_signal = signal_number;
    if (forward_to > 0) {
        // kill() may change errno, which the interrupted code may be about to read.
        int saved_errno = errno;
        ::kill(static_cast<pid_t>(forward_to), signal_number);
        errno = saved_errno;
    }
}

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns at once
    for (int signal_number : HANDLED_SIGNALS) sigaction(signal_number, &action, nullptr);
}

void forward_interrupts_to(pid_t child) {
    // Stored before the flag is read: a signal in between may be sent twice but is not lost.
    forward_to = child;
    if (child > 0 && received_signal != 0) ::kill(child, received_signal);
}

int pending_interrupt() { return received_signal; }

InterruptsBlocked::InterruptsBlocked() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : HANDLED_SIGNALS) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void reraise_pending_interrupt() {
    int signal_number = received_signal;
    if (signal_number == 0) return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    std::raise(signal_number);
}

}  // namespace molvex
