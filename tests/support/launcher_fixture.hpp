// Helpers shared by the process-level tests of the launch sequence and the
// extraction: scoped process settings that a started launcher inherits,
// matching of messages that name the (random) extraction directory, fault
// injection, and a probe that is held running while a test looks at the
// extracted tree.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"

namespace molvex::test {

// The exit code of every launcher failure that has a message.
inline constexpr int LAUNCHER_FAILURE = 2;

// The umask of launchers started while it lives (fork inherits it).
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// A file size limit for launchers started while it lives. SIGXFSZ is
// ignored meanwhile in the test itself only: launchers start with it at its
// default action, and must ignore it on their own for a write past the
// limit to fail with EFBIG instead of killing them.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit saved_limit_{};
    struct sigaction saved_action_ {};
};

// A launcher packed around a payload, in a private directory, kept for as
// long as the object lives. path is its real path (no symbolic links).
struct PackedLauncher {
    TempDir home;
    fs::path path;
    bool packed = false;
};
// Packs payload_bytes into home/bin/launcher.
std::unique_ptr<PackedLauncher> pack_launcher(std::string_view payload_bytes,
                                              Packer packer = Packer::shipped);

// Keeps aborting launchers from writing core files into the test's
// directory; call once per test program.
void disable_core_files();

// printf-style message with up to three "%s" filled in.
std::string format_message(const char* format, const std::string& first, const std::string& second = "",
                           const std::string& third = "");

// A refused place as the launcher names it, "<place> <reason>":
// place_format (PLACE_* of messages.hpp) with directory, then the reason,
// formatted already.
std::string place_refusal(const char* place_format, const std::string& directory, const std::string& reason);

// Leaves a start no place to unpack but its temporary directory: it
// unsets XDG_RUNTIME_DIR (base_environment sets none) and puts the
// fallback folder (FALLBACK_PLACE_TEMPLATE) below /dev/null, where nothing
// can be made. Tests of a refused temporary directory use it, so that a
// refusal never unpacks into the real cache of the user running them.
void without_fallback_places(std::vector<std::string>& env);
// What a start under without_fallback_places says when its temporary
// directory is refused for temporary_refusal (a place_refusal).
std::string no_place_message(const std::string& temporary_refusal);

// True when text equals expected, where each "{DIR}" in expected stands for
// the extraction directory that the launcher with this pid names below
// tmpdir: tmpdir/onefile_<pid>_<6 digits>_<11 base64url characters>.
bool matches_with_directory(const std::string& text, const std::string& expected, const fs::path& tmpdir,
                            pid_t launcher_pid);

// The environment of a probe run below tmpdir that writes its report to
// report and behaves as mode says.
std::vector<std::string> probe_environment(const fs::path& tmpdir, const fs::path& report,
                                           const std::string& mode);

// Makes a cache entry look as if it had last been started two days ago, so
// that another build's sweep may take it.
void make_idle(const fs::path& entry);

// Adds fault injection (tests/support/fault_injection.c) for the launcher
// at launcher_path to env; fault is the MOLVEX_FAULT value. The launcher
// must be one that Packer::injectable packed: a static one would run
// without the fault, so the current test is failed at once instead.
void add_fault(std::vector<std::string>& env, const fs::path& launcher_path, const std::string& fault);

// Kills the process with this pid at destruction unless released: a probe
// that waits for a signal must not outlive a test that failed early.
class ProbeKiller {
public:
    ProbeKiller() = default;
    ProbeKiller(ProbeKiller&& other) noexcept : pid_(other.release()) {}
    ProbeKiller& operator=(ProbeKiller&& other) noexcept;
    ~ProbeKiller();
    void watch(pid_t pid) { pid_ = pid; }
    pid_t release();

private:
    pid_t pid_ = 0;
};

// A launcher whose probe runs in PROBE_MODE=wait, started and held until
// the probe has reported; the extracted tree can be examined meanwhile.
struct HeldProbe {
    std::unique_ptr<Process> process;
    ProbeKiller probe;
    Report report;
    // The extraction directory: where the probe's executable lies.
    fs::path directory;
    bool ready = false;

    // Ends the run with SIGTERM and returns how the launcher ended.
    Result stop();
};

// Starts the launch (whose env must name PROBE_REPORT and PROBE_MODE=wait)
// and waits for the probe's "ready" line; ready is false when none came.
HeldProbe hold_probe(const Launch& launch, const fs::path& report);

}  // namespace molvex::test
