// Interruption by SIGINT, SIGTERM or SIGHUP while the packer works.
//
// The packer keeps temporary files (a payload that may be gigabytes, a
// half-linked executable) that must not outlive it. So a termination
// signal only records itself; the long-running loops notice it, give up
// like on any other failure so that every cleanup runs, and main then ends
// the process through the same signal, with its default effect.
#pragma once

namespace molvex {

/// Installs the recording handler. Blocking system calls then fail with
/// EINTR instead of being restarted, so that waits notice a signal.
void install_interrupt_handlers();

/// The signal that arrived, or 0.
int pending_interrupt();

/// Ends the process through the recorded signal, if there is one.
void reraise_pending_interrupt();

}  // namespace molvex
