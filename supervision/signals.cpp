// The signal table and the handler: which signals the launcher handles,
// ignores or leaves at their default action, what a handled signal does in
// each phase of a run, and the caller's signal state handed back to the main
// program before the exec.
//
// What the handler reaches, and why each is safe there:
// - the table and the per-signal state below: complete before the first
//   handler is installed, never written afterwards;
// - the sig_atomic_t flags of signals.hpp, child.hpp and run_state.hpp;
// - signal_child (child.cpp): sigprocmask (signal_mask.cpp) and kill;
// - before the exec of the main program: sigaction and raise;
// - shutdown_child (child.cpp): sigprocmask, waitpid, clock_gettime
//   (the monotonic clock, read without a lock), sigtimedwait, kill, the
//   "waitpid" report through write(2), and remove_tree
//   (remove_tree.cpp: open, openat, getdents64, fstatat, unlinkat, rmdir
//   and close on fixed buffers).
// All of these are async-signal-safe system calls: nothing allocates, no
// stdio, no directory stream, no lock. errno is saved around the handler.
#include "signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child.hpp"
#include "run_state.hpp"
#include "signal_mask.hpp"

volatile std::sig_atomic_t termination_requested = 0;

namespace {

// What the launcher itself does with the signal. A signal to be handled
// that was ignored when the launcher started stays ignored instead: the
// caller asked for that, and the main program gets it ignored too.
enum class Disposition : unsigned char { handle, ignore, default_action };
// While the payload is unpacked: the header is accepted, no child exists.
enum class Unpacking : unsigned char { unpacking_goes_on, abandon_run };
// While the main program runs: forked, not yet reaped.
enum class Waiting : unsigned char { waiting_goes_on, shut_child_down, pass_on };
// After the main program has been reaped, while the launcher cleans up.
enum class AfterWait : unsigned char { cleanup_goes_on, remove_directory };

struct SignalRule {
    const char* name;
    int signal;
    Disposition disposition;
    Unpacking while_unpacking;
    Waiting while_waiting;
    AfterWait after_wait;
};

using enum Disposition;
using enum Unpacking;
using enum Waiting;
using enum AfterWait;

// abandon_run: the partial tree is removed, the main program never starts,
//   the launcher ends by the same signal (abandon_unpacking).
// shut_child_down: shutdown_child, the stop signal (SIGINT, or the signal
//   itself when packed so or when SIGINT was ignored at start) passed on
//   unless the kernel sent the signal (then it reached the whole foreground
//   group already).
// pass_on: the same signal to the main program unless the kernel sent it;
//   the launcher goes on waiting.
// Before the header has been accepted a handled signal does nothing.
//
// SIGPIPE and SIGXFSZ are ignored so that a failing write is reported like
// any other. SIGCHLD must not be ignored, or the kernel would reap the
// child itself and take its wait status with it.
// The signal's name and number, from its constant.
#define NAMED(signal) #signal, signal
constexpr SignalRule SIGNAL_TABLE[] = {
    // signal          launcher  while unpacking  while waiting     after the wait
    {NAMED(SIGINT), handle, abandon_run, shut_child_down, remove_directory},
    {NAMED(SIGQUIT), handle, abandon_run, shut_child_down, remove_directory},
    {NAMED(SIGTERM), handle, abandon_run, shut_child_down, remove_directory},
    {NAMED(SIGHUP), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGUSR1), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGUSR2), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGALRM), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGVTALRM), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGPROF), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGPWR), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGSTKFLT), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGXCPU), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGIO), handle, abandon_run, pass_on, cleanup_goes_on},
    {NAMED(SIGPIPE), ignore, unpacking_goes_on, waiting_goes_on, cleanup_goes_on},
    {NAMED(SIGXFSZ), ignore, unpacking_goes_on, waiting_goes_on, cleanup_goes_on},
    {NAMED(SIGCHLD), default_action, unpacking_goes_on, waiting_goes_on, cleanup_goes_on},
};
#undef NAMED
// Every real-time signal, SIGRTMIN to SIGRTMAX (known at run time only).
constexpr SignalRule REALTIME_RULE = {nullptr, 0, handle, abandon_run, pass_on, cleanup_goes_on};

// Filled once by install_signal_handlers, before any handler exists.
const SignalRule* rule_of[NSIG];
bool ignored_at_start[NSIG];

// Set in the process about to exec the main program, before the handled
// signals are let through: from then on a handled signal gets its default
// action, as it would once the exec has reset the handlers.
volatile std::sig_atomic_t exec_pending = 0;

bool handlers_installed = false;

bool is_handled(int number) {
    return rule_of[number] != nullptr && rule_of[number]->disposition == handle && !ignored_at_start[number];
}

// Sets the launcher's own disposition for the signal and notes, from the
// same call, the one it was started with. One system call per signal: there
// are about fifty of them, and each costs about a microsecond.
void install_rule(int number, const SignalRule& rule, const sigset_t* pass_on_mask) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (rule.disposition == handle) {
        // No SA_RESTART: a wait that the handler interrupts must fail with
        // EINTR so the main flow looks again. No SA_NODEFER: the signal
        // being handled stays held back until its run is over. A shutdown
        // may be nested by another termination signal or by a signal to
        // pass on; passing one on is a single kill, done with every handled
        // signal held back, so signals to pass on reach the child in the
        // order the launcher took them.
        action.sa_sigaction = on_termination_signal;
        action.sa_flags = SA_SIGINFO;
        if (rule.while_waiting == pass_on) action.sa_mask = *pass_on_mask;
    } else if (rule.disposition == ignore) {
        action.sa_handler = SIG_IGN;
    } else {
        action.sa_handler = SIG_DFL;
    }
    struct sigaction inherited;
    if (sigaction(number, &action, &inherited) != 0) return;
    rule_of[number] = &rule;
    // A new program starts with each signal either ignored or at its
    // default action: there is no inherited handler to remember.
    ignored_at_start[number] = inherited.sa_handler == SIG_IGN;
    // Ignored by the caller, and so it stays. Until this call the handler
    // found nothing to act for (no payload accepted, no child), just as
    // ignoring the signal would.
    if (rule.disposition == handle && ignored_at_start[number]) sigaction(number, &inherited, nullptr);
}

}  // namespace

// Whether the launcher leads its session (ssh -t, script, a terminal
// emulator's command). Asked only when a hangup arrives; both are plain
// system calls (getsid through syscall, which the launcher uses anyway).
bool leads_session() { return syscall(SYS_getsid, 0) == getpid(); }

// Whether a signal the kernel sent reached the main program too. The
// terminal's keys, and the hangup when the session's leader has ended,
// reach the whole foreground group, the main program included. The
// hangup of the terminal itself reaches the session's leader alone: when
// that is the launcher, the main program hears of it only from us.
bool reached_main_program_too(int number, const siginfo_t* info) {
    if (info == nullptr || info->si_code != SI_KERNEL) return false;
    return !(number == SIGHUP && leads_session());
}

bool signal_handlers_installed() { return handlers_installed; }

void install_signal_handlers() {
    handlers_installed = true;
    // Held back while a signal is passed on: every signal the table would
    // handle (one that stays ignored does no harm in the mask).
    sigset_t pass_on_mask;
    sigemptyset(&pass_on_mask);
    for (const SignalRule& rule : SIGNAL_TABLE) {
        if (rule.disposition == handle) sigaddset(&pass_on_mask, rule.signal);
    }
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) sigaddset(&pass_on_mask, number);

    for (const SignalRule& rule : SIGNAL_TABLE) install_rule(rule.signal, rule, &pass_on_mask);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        install_rule(number, REALTIME_RULE, &pass_on_mask);
    sigemptyset(&handled_signals);
    for (int number = 1; number < NSIG; ++number) {
        if (is_handled(number)) sigaddset(&handled_signals, number);
    }
}

void restore_caller_signal_state(const sigset_t* original_mask) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (rule_of[number] == nullptr) continue;
        action.sa_handler = ignored_at_start[number] ? SIG_IGN : SIG_DFL;
        sigaction(number, &action, nullptr);
    }
    restore_signal_mask(original_mask);
}

void restore_caller_signal_state_for_exec(const sigset_t* original_mask) {
    exec_pending = 1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        // Handled signals are left to the exec; one that stayed ignored
        // was never changed.
        if (rule_of[number] == nullptr || rule_of[number]->disposition == handle) continue;
        bool ignore_now = rule_of[number]->disposition == ignore;
        if (ignore_now == ignored_at_start[number]) continue;
        action.sa_handler = ignored_at_start[number] ? SIG_IGN : SIG_DFL;
        sigaction(number, &action, nullptr);
    }
    if (original_mask != nullptr) restore_signal_mask(original_mask);
}

const char* handled_signal_name(int number) {
    return number > 0 && number < NSIG && rule_of[number] != nullptr ? rule_of[number]->name : nullptr;
}

int stop_signal_for(int received) {
    int stop = stop_signal_as_received() ? received : SIGINT;
    // The main program inherited the stop signal ignored (a background job
    // of a script, nohup): passed on, it would be lost, and the program
    // killed after the grace period or never stopped. The request that
    // arrived is handled, so it was not ignored at start.
    return ignored_at_start[stop] ? received : stop;
}

void on_termination_signal(int number, siginfo_t* info, void*) {
    int saved_errno = errno;
    if (exec_pending) {
        // The default action, as though the exec had already happened: the
        // signal, sent again, waits until this handler returns (it is held
        // back while its handler runs) and then finds no handler.
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
        raise(number);
        errno = saved_errno;
        return;
    }
    const SignalRule& rule = *rule_of[number];
    // What reached the main program as well is not passed on again.
    bool reached_too = reached_main_program_too(number, info);
    if (child_pid == 0) {
        if (cleanup_armed && rule.while_unpacking == abandon_run) {
            // The first request is the one the run ends by.
            if (termination_requested == 0) termination_requested = number;
            shutdown_child(0);
        }
    } else if (!child_reaped) {
        if (rule.while_waiting == shut_child_down) {
            shutdown_child(reached_too ? 0 : stop_signal_for(number));
        } else if (rule.while_waiting == pass_on && !reached_too) {
            signal_child(number);
        }
    } else if (rule.after_wait == remove_directory) {
        shutdown_child(0);
    }
    errno = saved_errno;
}
