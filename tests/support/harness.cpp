/*
 * Builds payload bytes, has the packer turn them into a launcher, runs programs under controlled
 * conditions and gathers what they leave behind. Payload collects entries whose bytes go through
 * pack_raw to an executable, and a Launch describes how Process starts one. The child's stdout and
 * stderr go to files that are read once it has ended, while lines sent over a separate pipe can be
 * read as it runs. A child's status can be collected only once, so the waiting methods share the
 * stored result. The polling helpers measure their time limits on the steady clock, which changes
 * of the system time do not move.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "payload_format.hpp"

namespace molvex::test {

namespace {

// The child gets the pipe's write end under this number, and PROBE_FD in its environment names it.
constexpr int PROBE_FD_NUMBER = 100;

// The explicit length keeps the zero bytes, at which a plain C string would end.
std::string le64(std::uint64_t value) {
    unsigned char bytes[8];
    write_le64(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes), 8);
}

std::string header() {
    return std::string(reinterpret_cast<const char*>(PAYLOAD_HEADER), PAYLOAD_HEADER_SIZE);
}

}  // namespace

// An entry is the name, a zero byte, the flags, eight bytes of length and the data: file("a",
// "xyz") adds 1 + 1 + 1 + 8 + 3 = 14 bytes. Nothing is checked, so a test can also write names
// that no sound payload would have.
Payload& Payload::file(std::string_view name, std::string_view data, unsigned char flags) {
    entries_.append(name);
    entries_.push_back('\0');
    entries_.push_back(static_cast<char>(flags));
    entries_.append(le64(data.size()));
    entries_.append(data);
    return *this;
}

// Unlike a file's data, the target has no length before it and ends at a zero byte.
Payload& Payload::link(std::string_view name, std::string_view target, unsigned char flags) {
    entries_.append(name);
    entries_.push_back('\0');
    entries_.push_back(static_cast<char>(flags));
    entries_.append(target);
    entries_.push_back('\0');
    return *this;
}

Payload& Payload::raw(std::string_view bytes) {
    entries_.append(bytes);
    return *this;
}

std::string Payload::unterminated() const { return header() + entries_; }

// The zero byte stands where the next name would begin and so ends the entries. The length after
// it counts the header, the entries and that byte, but not its own eight bytes: a payload without
// entries has PAYLOAD_HEADER_SIZE + 1 there.
std::string Payload::bytes() const {
    std::string all = unterminated();
    all.push_back('\0');
    return all + le64(all.size());
}

// The file is read once per test process; later calls copy the kept bytes.
std::string probe_binary() {
    static const std::string bytes = read_file(MOLVEX_PROBE_PATH);
    return bytes;
}

Payload probe_payload() {
    Payload payload;
    payload.file("probe", probe_binary(), ENTRY_FLAG_EXECUTABLE);
    return payload;
}

// mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable string
// of our own.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "molvex-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests make entries unremovable on purpose; give the owner rights back.
    for (auto it =
             fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator enters a directory only at the next increment, so rights added here come in
        // time for the descent. Symbolic links are left out because changing permissions follows
        // them, possibly to something outside this tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

const char* packer_path(Packer packer) {
    return packer == Packer::injectable ? MOLVEX_INJECTABLE_PACK_PATH : MOLVEX_PACK_PATH;
}

// A failure is both recorded in the running test and returned, so that the caller can stop before
// it starts a launcher that was not made. The payload file has to last only until run returns, as
// scratch does.
bool pack_raw(std::string_view payload_bytes, const fs::path& out, const std::vector<std::string>& options,
              Packer packer) {
    TempDir scratch;
    fs::path payload_file = scratch.path() / "payload.bin";
    write_file(payload_file, payload_bytes);
    Launch launch{packer_path(packer), {"molvex-pack"}, {"PATH=/usr/bin:/bin"}, std::nullopt};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.insert(launch.argv.end(), {"--raw", payload_file.string(), "-o", out.string()});
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 0) << "molvex-pack --raw failed: " << result.err;
    return result.exit_code() == 0;
}

// Reads up to the end without asking for a size, which suits files in /proc that report a size of
// 0. A file that cannot be opened gives the same empty string as an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const fs::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Sorted, because a directory yields its names in no fixed order. A directory that cannot be read
// gives an empty list.
std::vector<std::string> list_directory(const fs::path& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

Report read_report(const fs::path& path) {
    Report report;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' divides a line, so "env=A=b=c" has the value "A=b=c", which is
        // divided again below into A and "b=c". A line without any '=' is divided at its first
        // colon instead: "SigBlk:\t0" becomes the field SigBlk with the value "0".
        auto equals = line.find('=');
        if (equals == std::string::npos) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                report.fields[line.substr(0, colon)] = value;
            }
            continue;
        }
        std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key.rfind("argv[", 0) == 0) {
            report.argv.push_back(value);
        } else if (key == "env") {
            auto inner = value.find('=');
            report.env[value.substr(0, inner)] = inner == std::string::npos ? "" : value.substr(inner + 1);
        } else {
            report.fields[key] = value;
        }
    }
    return report;
}

std::vector<std::string> base_environment(const fs::path& tmpdir) {
    return {"PATH=/usr/bin:/bin", "TMPDIR=" + tmpdir.string()};
}

bool Result::exited() const { return WIFEXITED(status); }
// -1 cannot be a real exit code, so a comparison with an expected code also fails when a signal
// ended the process.
int Result::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int Result::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// Strings, pointer arrays, mask and limits are all prepared before the fork, since allocating
// memory in the child could wait forever for a lock that another thread held. The pointers lead
// into env and launch, which must stay unchanged until the fork.
Process::Process(const Launch& launch) {
    out_path_ = outputs_.path() / "stdout";
    err_path_ = outputs_.path() / "stderr";
    int lines[2];
    // Close-on-exec keeps both ends out of other programs the tests start; a write end left open
    // in one of them would hide the end of the lines from next_line.
    if (pipe2(lines, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    std::vector<std::string> env = launch.env;
    bool has_probe_fd = std::any_of(env.begin(), env.end(),
                                    [](const std::string& e) { return e.rfind("PROBE_FD=", 0) == 0; });
    if (!has_probe_fd) env.push_back("PROBE_FD=" + std::to_string(PROBE_FD_NUMBER));
    std::vector<char*> argv, envp;
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::string out = out_path_.string(), err = err_path_.string(), exe = launch.executable.string();
    std::string cwd = launch.cwd ? launch.cwd->string() : std::string();
    std::string terminal =
        launch.controlling_terminal ? launch.controlling_terminal->string() : std::string();
    sigset_t initial_mask;
    sigemptyset(&initial_mask);
    for (int s : launch.blocked_signals) sigaddset(&initial_mask, s);
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    // Only the soft limit changes; the hard one keeps the value just read.
    if (launch.core_limit) core.rlim_cur = *launch.core_limit;

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here: the test binary may have
        // threads (gtest death tests do).
        if (!terminal.empty()) {
            // A new session has no controlling terminal; the first terminal
            // it opens becomes it, with the session as foreground group.
            if (setsid() < 0) _exit(127);
        } else if (setpgid(0, 0) != 0) {
            // A group of its own, so that a test that stops early can end
            // the launcher together with the main program it started.
            _exit(127);
        }
        int in = terminal.empty() ? open("/dev/null", O_RDONLY) : open(terminal.c_str(), O_RDWR);
        if (!terminal.empty() && (in < 0 || ioctl(in, TIOCSCTTY, 0) != 0)) _exit(127);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || o < 0 || e < 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        dup2(lines[1], PROBE_FD_NUMBER);  // dup2 clears close-on-exec
        // Comes after the dup2 calls, so that a test can also take away 0, 1, 2 or the probe's
        // descriptor.
        for (int fd : launch.closed_descriptors) close(fd);
        setrlimit(RLIMIT_CORE, &core);
        // A test runner may hold signals back or ignore them (and a test may
        // ignore SIGXFSZ for itself); launchers start with a clean default
        // state unless a test says otherwise.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across execve, so they have to be reset here. The :: is
        // needed because Process::signal hides the library function.
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
        }
        for (int s : launch.ignored_signals) ::signal(s, SIG_IGN);
        sigprocmask(SIG_SETMASK, &initial_mask, nullptr);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execve(exe.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the parent sees exit code 127 for this as for every
        // failed step of the setup.
        _exit(127);
    }
    // As long as this process held a write end itself, next_line could never see the end of the
    // pipe.
    close(lines[1]);
    lines_fd_ = lines[0];
}

Process::~Process() {
    if (!waited_ && pid_ > 0) {
        // The launcher's group: the main program stays in it (the launcher
        // signals only its child, never a group), so nothing outlives a
        // test that failed half way.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (lines_fd_ >= 0) close(lines_fd_);
}

// Bytes read beyond a newline stay in pending_: after "a\nb\nc" arrives, this call returns "a",
// the next returns "b" without reading, and "c" waits for its newline. An empty result means
// either that the time ran out or that the pipe ended.
std::optional<std::string> Process::next_line(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Worked out anew each time round, so that interruptions and partial lines do not lengthen
        // the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd fd{lines_fd_, POLLIN, 0};
        int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[512];
        ssize_t n = read(lines_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reaches the launcher alone, not its group, so the main program gets the signal only if it is
// passed on.
void Process::signal(int number) const { kill(pid_, number); }

bool Process::ends_within(std::chrono::seconds timeout) {
    if (early_status_) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() <= deadline) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // This waitpid has reaped the child, so the status is kept for wait(), which could not
            // get it again.
            early_status_ = status;
            return true;
        }
        if (done < 0 && errno != EINTR) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Result Process::wait(std::chrono::seconds timeout) {
    Result result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (early_status_) {
            result.status = *early_status_;
            break;
        }
        pid_t done = waitpid(pid_, &result.status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            // Records the failure without leaving the function, so the output written so far is
            // still returned.
            ADD_FAILURE() << "launcher " << pid_ << " did not end in time; killed";
            kill(pid_, SIGKILL);
            waitpid(pid_, &result.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // From here on the pid may belong to another process, and the destructor must not signal it.
    waited_ = true;
    result.out = read_file(out_path_);
    result.err = read_file(err_path_);
    return result;
}

Result run(const Launch& launch) {
    Process process(launch);
    return process.wait();
}

bool set_immutable(const fs::path& path, bool on) {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a fifo.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Starts from the flags just read, so that the file's other attributes are kept.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

bool process_exists(pid_t pid) {
    if (kill(pid, 0) == 0) {
        // A zombie still exists for kill; look at its state.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string contents((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The program's name stands in parentheses and may hold some itself, so the last one
        // counts: in "42 (a) b) Z 1" it is at index 8 and the state at index 10.
        auto close = contents.rfind(')');
        return close == std::string::npos || contents.size() < close + 3 || contents[close + 2] != 'Z';
    }
    return errno != ESRCH;
}

// The condition is tested before the clock, so it runs at least once even with a timeout of zero.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Descendants whose parent has ended now become children of this process, which can then wait for
// them. The setting belongs to the whole process, so the end of one OrphanReaper turns it off for
// any other.
OrphanReaper::OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

OrphanReaper::~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool OrphanReaper::reap_one(pid_t except) {
    pid_t ended = 0;
    bool found = eventually([&] {
        siginfo_t info{};
        // WNOWAIT only looks and leaves the child to be reaped, so the status of the excepted one
        // stays there for its Process. With WNOHANG, si_pid remains 0 when no child has ended yet.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return false;
        if (info.si_pid == except) return false;
        ended = info.si_pid;
        return true;
    });
    if (found) waitpid(ended, nullptr, 0);
    return found;
}

}  // namespace molvex::test
