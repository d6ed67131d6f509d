// The signals that have the launcher's handler, held back and let through
// again around what the handler must not interrupt (signal_mask.cpp).
// Below the handler and the child's shutdown, which both hold them back.
#pragma once

#include <csignal>

// Every signal that has the handler: filled once by install_signal_handlers
// (signals.cpp), before any handler exists; empty until then.
extern sigset_t handled_signals;

// Holds back every signal that has the handler; the previous mask goes to
// *saved. Async-signal-safe.
void block_handled_signals(sigset_t* saved);
void restore_signal_mask(const sigset_t* saved);
