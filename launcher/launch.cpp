#include "launch.hpp"

#include <fcntl.h>
#include <libgen.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_entry.hpp"
#include "child.hpp"
#include "error_description.hpp"
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "messages.hpp"
#include "path_template.hpp"
#include "run_end.hpp"
#include "signal_mask.hpp"
#include "signals.hpp"
#include "sweep.hpp"
#include "temporary_directory.hpp"

namespace {

// Copy of the own path, cut to its directory part by dirname.
char launcher_directory[PATH_CAPACITY + 1];

// The child's argument vector when the launcher was given none at all.
char* own_path_only[2];

// Runs the main program in this process: the forked child (in_place
// false), or the launcher itself in reuse mode. It never runs the
// launcher's handler and removes nothing: the handled signals are still
// held back when it is called.
[[noreturn]] void exec_main_program(int argc, char** argv, const char* own_path,
                                    const sigset_t* original_mask, bool in_place) {
    restore_caller_signal_state_for_exec(original_mask);
    if (in_place) {
        check_main_program_folder();
    } else {
        prepare_main_program_start();
    }
    char** child_argv = argv;
    if (argc == 0) {
        own_path_only[0] = const_cast<char*>(own_path);
        own_path_only[1] = nullptr;
        child_argv = own_path_only;
    } else {
        argv[0] = const_cast<char*>(own_path);
    }
    int error_number = 0;
    for (int attempt = 0; attempt < EXEC_ATTEMPTS; ++attempt) {
        execv(main_program_path, child_argv);
        error_number = errno;
        // The main program may still be open for writing somewhere (a file
        // descriptor inherited by a process that forked meanwhile).
        if (error_number != ETXTBSY) break;
        usleep(EXEC_RETRY_PAUSE_US);
    }
    report_error(LABEL_EXEC_FAILED, error_number);
    explain_exec_failure(error_number);
    _exit(EXIT_LAUNCHER_FAILURE);
}

// Waits until the child has ended and reaps it. The blocking wait leaves the
// child unreaped (WNOWAIT); it is reaped, and noted as reaped, with the
// handled signals held back, so the handler never signals a pid that has
// been reaped and may be in use again. The handler may have reaped it
// first, during a shutdown; it kept the status.
RunOutcome wait_for_child() {
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        if (errno == ECHILD) break;  // the handler has reaped it
        return run_outcome(false, 0);
    }
    sigset_t saved;
    block_handled_signals(&saved);
    if (!child_reaped) {
        int status = 0;
        if (waitpid(child_pid, &status, 0) == child_pid) {
            note_child_reaped(status);
        } else {
            child_reaped = 1;
        }
    }
    RunOutcome outcome = run_outcome(child_status_known != 0, child_status);
    restore_signal_mask(&saved);
    return outcome;
}

// A relative TMPDIR names a directory below the working directory: the
// extraction directory is made absolute at once, so that the main program
// is started by an absolute path ($0 of a script, AT_EXECFN) and
// MOLVEX_ONEFILE_UNPACKED stays right when the main program changes its
// working directory. A path over capacity ends the run through abort, as
// every path that would exceed its capacity does; nothing exists yet.
void make_extraction_directory_absolute() {
    if (extraction_directory[0] == '/') return;
    char working_directory[PATH_CAPACITY];
    if (getcwd(working_directory, sizeof working_directory) == nullptr) {
        int error_number = errno;
        const char* temporary = std::getenv("TMPDIR");
        std::fprintf(stderr, MSG_TEMP_UNUSABLE, temporary != nullptr ? temporary : extraction_directory,
                     error_description(error_number));
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    char relative[PATH_CAPACITY];
    join_text(relative, sizeof relative, extraction_directory, "", "");
    // "/" already ends in the separator.
    join_text(extraction_directory, PATH_CAPACITY, working_directory, working_directory[1] == '\0' ? "" : "/",
              relative);
}

}  // namespace

void occupy_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one, as the lower ones are open.
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0 && null_fd != fd) {
            dup3(null_fd, fd, O_CLOEXEC);
            close(null_fd);
        }
    }
}

void prepare_environment() {
    unsetenv(ENV_START);
    unsetenv(ENV_TIME_US);
    unsetenv(ENV_RANDOM);
    char pid_text[128];
    std::snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(getpid()));
    setenv(ENV_PARENT, pid_text, 1);
}

void run_from_cache_entry(int argc, char** argv) {
    if (!reuse_mode()) return;
    // The entry is named (or found to have no name here) before the
    // payload is accepted; the per-run start that follows a failure to
    // name it needs the payload all the same.
    bool named = name_cache_entry();
    accept_payload();
    if (!named || !open_cache_root() || !use_cache_entry()) return;
    publish_launch_environment(argc, argv);
    run_main_program_in_place(argc, argv);
}

void name_extraction_directory() {
    if (!expand_template(extraction_directory, EXTRACTION_TEMPLATE, PATH_CAPACITY)) {
        std::fprintf(stderr, MSG_TEMPLATE_FAILED, EXTRACTION_TEMPLATE);
        std::abort();
    }
    make_extraction_directory_absolute();
}

void accept_payload() {
    // Accepted by the reuse step that this start fell back from; whoever
    // moved the payload's window since has put it back at the start.
    if (cleanup_armed) return;
    check_own_image(EXIT_LAUNCHER_FAILURE);
    if (payload_size() < PAYLOAD_HEADER_SIZE) {
        std::fputs(MSG_PAYLOAD_TOO_SHORT, stderr);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    if (!check_payload_header()) {
        std::puts(MSG_NO_PAYLOAD_HEADER);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    cleanup_armed = 1;
}

void publish_launch_environment(int argc, char** argv) {
    const char* own_path = program_path();
    if (own_path == nullptr) {
        report_error(MSG_NO_PROGRAM_PATH, errno);
        end_failed_run();
    }
    // own_path holds at most PATH_CAPACITY - 1 bytes and its terminator.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy)
    std::strcpy(launcher_directory, own_path);
    setenv(ENV_DIRECTORY, dirname(launcher_directory), 1);
    if (argc > 0) {
        setenv(ENV_ORIGINAL_ARGV0, argv[0], 1);
    } else {
        // No argv[0] to pass on; an inherited value must not pose as ours.
        unsetenv(ENV_ORIGINAL_ARGV0);
    }
    setenv(ENV_UNPACKED, extraction_directory, 1);
}

RunOutcome run_main_program(int argc, char** argv) {
    const char* own_path = program_path();
    // Held back from here until the child pid is recorded: a signal in
    // between is delivered once the handler can see the child.
    sigset_t original_mask;
    block_handled_signals(&original_mask);
    if (termination_requested) abandon_unpacking();

    pid_t pid = fork();
    if (pid == 0) exec_main_program(argc, argv, own_path, &original_mask, false);
    if (pid < 0) {
        int error_number = errno;
        restore_signal_mask(&original_mask);
        end_child_and_clean_up();
        report_error(LABEL_FORK_FAILED, error_number);
        std::exit(EXIT_LAUNCHER_FAILURE);
    }
    child_pid = pid;
    restore_signal_mask(&original_mask);
    start_sweep();
    return wait_for_child();
}

void run_main_program_in_place(int argc, char** argv) {
    const char* own_path = program_path();
    // A start from an intact entry has no handler to hold back (nothing
    // of it is removed): the mask is left alone, and stays the caller's.
    sigset_t original_mask;
    const sigset_t* held = nullptr;
    if (signal_handlers_installed()) {
        block_handled_signals(&original_mask);
        held = &original_mask;
    }
    if (termination_requested) abandon_unpacking();
    start_sweep();
    hand_entry_lock_to_main_program();
    exec_main_program(argc, argv, own_path, held, true);
}
