#include "interrupt.hpp"

#include <csignal>

namespace molvex {

namespace {

volatile std::sig_atomic_t received_signal = 0;

void record_signal(int signal_number) { received_signal = signal_number; }

constexpr int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: waits must return on a signal
    for (int signal_number : HANDLED_SIGNALS) sigaction(signal_number, &action, nullptr);
}

int pending_interrupt() { return received_signal; }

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
