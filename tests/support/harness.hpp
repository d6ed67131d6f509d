// Shared pieces of the launcher tests: payloads built byte by byte, packed
// launchers, and real launcher processes whose exit, output and signals the
// tests observe through pipes, never through sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace molvex::test {

namespace fs = std::filesystem;

// Builds payload bytes entry by entry.
class Payload {
public:
    Payload& file(std::string_view name, std::string_view data, unsigned char flags = 0);
    Payload& link(std::string_view name, std::string_view target, unsigned char flags = 0x02);
    // Appends bytes as they are (for damaged payloads).
    Payload& raw(std::string_view bytes);
    // Header, entries, terminator and length field.
    std::string bytes() const;
    // Header and entries only: no terminator, no length field.
    std::string unterminated() const;

private:
    std::string entries_;
};

// The probe program's executable bytes (tests/support/probe.cpp).
std::string probe_binary();
// A payload whose first entry is the probe, executable.
Payload probe_payload();

// A private directory, removed with everything below it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Which molvex-pack packs: the build's own, whose prebuilt launchers are
// static, or a copy beside dynamically linked builds of the same launchers
// (tests/support/CMakeLists.txt), for the tests that preload a library into
// a packed launcher: the dynamic loader, which a static launcher does not
// use, is what loads it.
enum class Packer { shipped, injectable };
const char* packer_path(Packer packer);

// Packs payload bytes into a launcher at out with `molvex-pack --raw`,
// and the packer's `options` (such as --compress) before it. Fails the
// current test (and returns false) if the packer fails.
bool pack_raw(std::string_view payload_bytes, const fs::path& out,
              const std::vector<std::string>& options = {}, Packer packer = Packer::shipped);

// The file contents, or an empty text.
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view contents);
// Names of the entries of a directory, sorted; empty if it does not exist.
std::vector<std::string> list_directory(const fs::path& path);

// A start report written by the probe: argv in order, environment by name,
// and the other "key=value" lines by key.
struct Report {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> fields;
};
Report read_report(const fs::path& path);

struct Launch {
    fs::path executable;
    // The argument vector, argv[0] included; empty means argc == 0.
    std::vector<std::string> argv;
    // The whole environment ("NAME=VALUE").
    std::vector<std::string> env;
    // Working directory, if not the test's own.
    std::optional<fs::path> cwd;
    // The launcher's initial signal state on top of the clean default one:
    // signals held back in its mask, and signals whose action is SIG_IGN.
    std::vector<int> blocked_signals{};
    std::vector<int> ignored_signals{};
    // A terminal device (a pseudo-terminal's slave) that becomes the
    // launcher's controlling terminal and standard input: the launcher then
    // leads a new session and is the terminal's foreground process group.
    std::optional<fs::path> controlling_terminal{};
    // Standard descriptors (0, 1, 2) that the launcher starts with closed.
    std::vector<int> closed_descriptors{};
    // The launcher's core-file limit (soft), if not the test's own.
    std::optional<unsigned long> core_limit{};
};

// An environment for a launcher run below tmpdir, with PATH set.
std::vector<std::string> base_environment(const fs::path& tmpdir);

struct Result {
    int status = 0;  // raw wait status
    std::string out;
    std::string err;
    bool exited() const;
    int exit_code() const;    // -1 unless exited
    int term_signal() const;  // 0 unless a signal ended it
};

// A launcher process started by the test. The probe's PROBE_FD is the write
// end of a pipe whose read end the test holds; lines arrive there.
class Process {
public:
    explicit Process(const Launch& launch);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the probe wrote, or nullopt at end of file or timeout.
    std::optional<std::string> next_line(std::chrono::seconds timeout = std::chrono::seconds(60));
    void signal(int number) const;
    // Waits for the launcher to end (killing it after the timeout).
    Result wait(std::chrono::seconds timeout = std::chrono::seconds(120));
    // True once the launcher has ended (it is then collected by wait());
    // false if it is still running after the timeout.
    bool ends_within(std::chrono::seconds timeout);

private:
    pid_t pid_ = -1;
    int lines_fd_ = -1;
    std::string pending_;
    fs::path out_path_, err_path_;
    TempDir outputs_;
    bool waited_ = false;
    std::optional<int> early_status_;
};

// Runs a launcher to its end.
Result run(const Launch& launch);

// Sets or clears the immutable attribute of path (a link is not followed).
// Root may remove whatever permission bits protect, but not an immutable
// entry. False where the file system has no such attribute.
bool set_immutable(const fs::path& path, bool on);

// True while a process with this pid is alive; a zombie does not count.
bool process_exists(pid_t pid);

// Polls until condition holds (true) or timeout passes (false): for effects
// of processes that nobody waits for, such as the sweep's.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds timeout = std::chrono::seconds(60));

// The sweep's process outlives the launcher that forked it, and no launcher
// waits for it. While one of these lives, this test process adopts such
// orphans, so that a test can wait for the end of a sweep.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // Waits for a child other than `except` to end, and reaps it. False
    // when none ended within eventually()'s time.
    bool reap_one(pid_t except = -1);
};

}  // namespace molvex::test
