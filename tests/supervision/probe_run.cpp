#include "probe_run.hpp"

#include <signal.h>

#include <cstdlib>

namespace molvex::test {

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
        auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::optional<std::string> line = process.next_line(left);
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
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
        if (!error && exe.filename().string().rfind("probe", 0) == 0) kill(pid, SIGKILL);
    }
}

void ProbeRunTest::expect_nothing_left() const {
    EXPECT_EQ(list_directory(tmpdir_.path()), std::vector<std::string>{}) << "left below TMPDIR";
}

}  // namespace molvex::test
