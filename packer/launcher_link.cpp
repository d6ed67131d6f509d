/*
 * Finds the directory with the launcher's archive and payload source, builds a compiler command
 * line from it and runs that as a child process. link_launcher() drives the run: it spawns the
 * compiler with its output sent to a log file, has wait_for() reap it while signals are passed on
 * and the progress line ticks, then turns the exit status and the log into success or an error
 * text. An interrupt noticed before the spawn or after the wait makes the link fail, whatever the
 * compiler did.
 */
#include "launcher_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "error_text.hpp"
#include "interrupt.hpp"
#include "pack_config.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace molvex {

namespace {

// Both files have to be there, so a directory with just one of them does not hide a complete
// candidate after it.
bool holds_launcher(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / pack_config::LAUNCHER_ARCHIVE, ec) &&
           fs::is_regular_file(dir / pack_config::PAYLOAD_IMAGE_SOURCE, ec);
}

// A log that cannot be opened reads as empty text, which the caller takes as no messages.
std::string read_log(const fs::path& log_file) {
    std::ifstream in(log_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pairs init with destroy on every return from link_launcher(). Copying is off because two copies
// would destroy the same actions twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Waits for the compiler. A termination signal for the packer is passed on
// to it, so that the packer cleans up only after the compiler has let go of
// the files it writes.
// With a progress line to keep alive, it looks in on the compiler every
// redraw period instead of blocking until it ends.
bool wait_for(pid_t pid, int* status, Progress* progress, std::string* err) {
    forward_interrupts_to(pid);
    pid_t done;
    for (;;) {
        // With WNOHANG a result of 0 means that the compiler still runs; without it waitpid()
        // blocks until the compiler ends or a signal cuts in, which gives EINTR and another round.
        done = ::waitpid(pid, status, progress ? WNOHANG : 0);
        if (done < 0 && errno == EINTR) continue;
        if (done != 0 || !progress) break;
        progress->tick();
        struct timespec pause = {0, std::chrono::nanoseconds(Progress::REDRAW_EVERY).count()};
        ::nanosleep(&pause, nullptr);  // a signal cuts it short, which is fine
    }
    int wait_errno = errno;
    // Once the child is reaped its pid may be given to another process, so the handler must stop
    // sending to it.
    forward_interrupts_to(0);
    if (done != pid) {
        *err = with_errno("cannot wait for the compiler", wait_errno);
        return false;
    }
    return true;
}

}  // namespace

std::vector<fs::path> launcher_libdir_candidates(const fs::path& exe_dir) {
    return {exe_dir / pack_config::LAUNCHER_LIBDIR_NAME,
            (exe_dir / ".." / pack_config::LAUNCHER_LIBDIR_NAME).lexically_normal()};
}

bool find_launcher_libdir(fs::path* libdir, std::string* err) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        *err = "cannot find molvex-pack's own file through /proc/self/exe: " + ec.message();
        return false;
    }
    std::vector<fs::path> candidates = launcher_libdir_candidates(exe.parent_path());
    for (const fs::path& candidate : candidates) {
        if (holds_launcher(candidate)) {
            *libdir = candidate;
            return true;
        }
    }
    *err = "cannot find the launcher code (" + std::string(pack_config::LAUNCHER_ARCHIVE) + " and " +
           std::string(pack_config::PAYLOAD_IMAGE_SOURCE) + ") in " + quote_path(candidates[0]) + " or " +
           quote_path(candidates[1]);
    return false;
}

std::string c_string_literal(std::string_view text) {
    static constexpr char OCTAL[] = "01234567";
    std::string literal = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            // Three octal digits always, so that a following digit cannot
            // extend the escape.
            literal += '\\';
            // A newline, 0x0a, becomes \012 from the digits 0, 1 and 2, and 0x7f becomes \177.
            literal += OCTAL[byte >> 6];
            literal += OCTAL[(byte >> 3) & 7];
            literal += OCTAL[byte & 7];
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

std::string link_compiler() {
    const char* cxx = std::getenv("CXX");
    // The value is taken as one program name, searched for in PATH, and is not split into words.
    if (cxx && *cxx) return cxx;
    return std::string(pack_config::COMPILER);
}

std::vector<std::string> link_command(const std::string& compiler, const fs::path& libdir,
                                      const fs::path& payload_file, const fs::path& output) {
    std::vector<std::string> command{compiler};
    for (std::string_view option : pack_config::LINK_OPTIONS) command.emplace_back(option);
    command.push_back("-I" + libdir.string());
    command.push_back("-DMOLVEX_PAYLOAD_FILE=" + c_string_literal(payload_file.string()));
    command.push_back("-o");
    command.push_back(output.string());
    command.push_back((libdir / pack_config::PAYLOAD_IMAGE_SOURCE).string());
    // The archive comes last, as a linker normally takes from it only the members that the inputs
    // before it still need.
    command.push_back((libdir / pack_config::LAUNCHER_ARCHIVE).string());
    return command;
}

bool link_launcher(const fs::path& libdir, const fs::path& payload_file, const fs::path& output,
                   const fs::path& log_file, std::string* err, Progress* progress) {
    if (pending_interrupt()) {
        *err = "interrupted";
        return false;
    }
    std::string compiler = link_compiler();
    std::vector<std::string> command = link_command(compiler, libdir, payload_file, output);
    // The pointers lead into the strings of command, which must stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    // The compiler's output is collected rather than passed through, so
    // that a failure shows it right below the packer's own message.
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: stdout has to be the log already when stderr
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);

    pid_t pid;
    int spawn_error = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    // posix_spawnp() returns the error number itself rather than setting errno.
    if (spawn_error != 0) {
        *err = with_errno("cannot run the compiler '" + compiler + "'", spawn_error);
        return false;
    }
    int status = 0;
    if (progress) progress->start_step("linking the launcher");
    if (!wait_for(pid, &status, progress, err)) return false;
    // Tested before the exit status: a compiler ended by the passed-on signal is then reported as
    // an interrupt and not as a compiler failure.
    if (pending_interrupt()) {
        *err = "interrupted";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::string messages = read_log(log_file);
        if (!messages.empty()) {  // warnings
            // The progress display is finished first, so that the warnings do not land in the
            // middle of it.
            if (progress) progress->finish();
            std::fputs(messages.c_str(), stderr);
        }
        return true;
    }
    *err = "the compiler '" + compiler + "' " +
           (WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                              : "was ended by signal " + std::to_string(WTERMSIG(status)));
    std::string messages = read_log(log_file);
    if (!messages.empty()) {
        *err += "; its messages:\n" + messages;
        if (err->back() == '\n') err->pop_back();
    }
    return false;
}

}  // namespace molvex
