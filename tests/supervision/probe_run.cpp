/*
 * Runs launchers that carry the probe and follows them through the lines the probe writes. A test
 * builds a Launch and hands it to start_ready, which reads the first line before returning, so
 * later signals or terminal keys do not race the probe's start. The pid from that line stays in
 * the fixture, where TearDown finds probes that outlived their test. A PseudoTerminal has to
 * outlive the run using it, because closing its master hangs the terminal up.
 */
#include "probe_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace molvex::test {

// Packing happens on the first call; later calls return the same path. The directory is declared
// first, so it is destroyed last, at program exit.
const fs::path& probe_launcher() {
    static const TempDir directory;
    static const fs::path launcher = [] {
        fs::path path = directory.path() / "probe-launcher";
        pack_raw(probe_payload().bytes(), path);
        return path;
    }();
    return launcher;
}

std::optional<pid_t> ready_pid(const std::string& line) {
    // A match at position 0 only; "ready 4711" gives 4711, read from behind the six characters of
    // the prefix.
    if (line.rfind("ready ", 0) != 0) return std::nullopt;
    return static_cast<pid_t>(std::strtol(line.c_str() + 6, nullptr, 10));
}

std::string signal_line(int number, int code, pid_t sender) {
    return "signal " + std::to_string(number) + " code " + std::to_string(code) + " from " +
           std::to_string(sender);
}

std::vector<std::string> remaining_lines(Process& process, std::chrono::seconds timeout) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Each wait gets only what is left of the one deadline, so a steady flow of lines cannot
        // extend it. The cast drops fractions: 19.9 s left counts as 19.
        auto left =
            std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::optional<std::string> line = process.next_line(left);
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return;
    // A started program that inherited the master would keep the terminal open after hang_up.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) return;
    slave_ = name;
    // The keys must raise signals and be echoed: ISIG and ECHO with the
    // usual characters, control keys echoed as "^C".
    termios settings;
    if (tcgetattr(master_, &settings) != 0) return;
    settings.c_lflag |= ISIG | ECHO | ECHOCTL;
    settings.c_cc[VINTR] = 0x03;
    settings.c_cc[VQUIT] = 0x1c;
    ready_ = tcsetattr(master_, TCSANOW, &settings) == 0;
}

PseudoTerminal::~PseudoTerminal() { hang_up(); }

bool PseudoTerminal::type(char key) const { return write(master_, &key, 1) == 1; }

bool PseudoTerminal::echoed(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The text may arrive split over several reads, so the search covers all output kept so far,
    // including what earlier calls left.
    while (output_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{master_, POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[256];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
    }
    // Consumes the match: with "^C^C" kept, two calls for "^C" succeed and a third needs a new
    // echo.
    output_.erase(0, output_.find(text) + text.size());
    return true;
}

void PseudoTerminal::hang_up() {
    if (master_ >= 0) close(master_);
    // Makes a second call harmless, as when the destructor follows an explicit hang_up.
    master_ = -1;
}

Launch ProbeRunTest::launch(const fs::path& launcher, const std::string& probe_mode) const {
    Launch result{launcher, {"launcher"}, base_environment(tmpdir_.path()), std::nullopt};
    result.env.push_back("PROBE_MODE=" + probe_mode);
    return result;
}

std::unique_ptr<Process> ProbeRunTest::start_ready(const Launch& launch, pid_t* probe) const {
    auto process = std::make_unique<Process>(launch);
    std::optional<std::string> line = process->next_line();
    std::optional<pid_t> pid = line ? ready_pid(*line) : std::nullopt;
    EXPECT_TRUE(pid.has_value()) << "the probe did not report ready; got " << line.value_or("nothing");
    *probe = pid.value_or(0);
    if (pid) remember_probe(*pid);
    return process;
}

void ProbeRunTest::TearDown() {
    for (pid_t pid : probes_) {
        // Only a process that still runs the probe: the pid may be in use
        // by someone else once the probe is gone.
        std::error_code error;
        fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        // The prefix also matches a deleted executable, which Linux shows as "probe (deleted)".
        if (!error && exe.filename().string().rfind("probe", 0) == 0) kill(pid, SIGKILL);
    }
}

void ProbeRunTest::expect_nothing_left() const {
    EXPECT_EQ(list_directory(tmpdir_.path()), std::vector<std::string>{}) << "left below TMPDIR";
}

}  // namespace molvex::test
