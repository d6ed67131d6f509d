/*
 * Blocks the handled signals, then puts back the saved mask whole, so pairs nest.
 */
#include "signal_mask.hpp"

#include <csignal>

sigset_t handled_signals;

void block_handled_signals(sigset_t* saved) { sigprocmask(SIG_BLOCK, &handled_signals, saved); }

void restore_signal_mask(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }
