// Pieces shared by the shutdown tests: a launcher that carries the probe,
// runs of it below a fresh TMPDIR, and the probe's lines taken apart.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace molvex::test {

// A launcher whose payload is the probe alone, packed once per test binary.
const fs::path& probe_launcher();

// The pid in the probe's "ready <pid>" line, if line is one.
std::optional<pid_t> ready_pid(const std::string& line);

// The probe's report of one received signal, as it writes it.
std::string signal_line(int number, int code, pid_t sender);

// Every line still to come, until the launcher and the probe have both
// closed the pipe (or the timeout passed: a process is still holding it).
std::vector<std::string> remaining_lines(Process& process,
                                         std::chrono::seconds timeout = std::chrono::seconds(20));

// A pseudo-terminal whose slave becomes the controlling terminal of a
// process started with Launch::controlling_terminal.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ready() const { return ready_; }
    const fs::path& slave() const { return slave_; }
    // Types a key, as a user at the terminal would.
    bool type(char key) const;
    // True once the terminal has echoed text, that is, once it has processed
    // the keys before it (a key's signals are sent before its echo).
    bool echoed(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
    // Closes the master side: the terminal hangs up.
    void hang_up();

private:
    int master_ = -1;
    fs::path slave_;
    bool ready_ = false;
    std::string output_;
};

// A fixture with a fresh TMPDIR for every test.
class ProbeRunTest : public ::testing::Test {
protected:
    Launch launch(const fs::path& launcher, const std::string& probe_mode) const;
    Launch launch(const std::string& probe_mode) const { return launch(probe_launcher(), probe_mode); }
    // Starts the launch and waits for the probe's ready line; the probe's
    // pid goes to *probe (0 when no ready line came).
    std::unique_ptr<Process> start_ready(const Launch& launch, pid_t* probe) const;
    // Nothing of the run is left below TMPDIR.
    void expect_nothing_left() const;
    // A probe that must not outlive the test, even when the test fails
    // half-way and its launcher is killed outright.
    void remember_probe(pid_t pid) const { probes_.push_back(pid); }
    void TearDown() override;

    TempDir tmpdir_;

private:
    mutable std::vector<pid_t> probes_;
};

}  // namespace molvex::test
