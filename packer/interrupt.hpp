// Interruption by SIGINT, SIGTERM or SIGHUP while the packer works.
//
// The packer keeps temporary files (a payload that may be gigabytes, a
// half-linked executable) that must not outlive it. So a termination
// signal only records itself; the long-running loops notice it, give up
// like on any other failure so that every cleanup runs, and main then ends
// the process through the same signal, with its default effect.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace molvex {

/// Installs the recording handler. Blocking reads and writes then fail with
/// EINTR instead of being restarted, so that the copy loops stop promptly.
void install_interrupt_handlers();

/// While `child` is not 0, a signal that arrives is also sent on to that
/// process, from the handler itself: a check before a blocking wait would
/// miss a signal that arrives between the check and the wait. A signal that
/// arrived before the call is sent on by the call.
void forward_interrupts_to(pid_t child);

/// The signal that arrived, or 0.
int pending_interrupt();

/// Ends the process through the recorded signal, if there is one.
void reraise_pending_interrupt();

/// Blocks the signals that install_interrupt_handlers handles in the calling
/// thread for as long as it lives. A thread started meanwhile inherits the
/// mask and keeps it: the kernel then delivers those signals only to the
/// threads that notice them (the one whose blocked read or write they must
/// interrupt), never to a helper that would record the signal while the
/// main thread stayed asleep in its system call.
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace molvex
