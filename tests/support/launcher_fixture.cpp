/*
 * Prepares what launcher tests need around a launch, and the text they compare its output with.
 * The environment helpers edit a vector of "NAME=VALUE" strings that later becomes part of a
 * Launch, so they have no effect on a launcher already started. Process settings such as the file
 * size limit are instead changed in the test process itself and must be in place before the
 * launch. For a held run, the probe's ready line yields its pid, the pid is guarded against early
 * failure, and only then is its report read.
 */
#include "launcher_fixture.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <utility>

#include "launcher.hpp"
#include "messages.hpp"

namespace molvex::test {

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_limit_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Comes before the limit is lowered, so that this process never runs under the low limit with
    // SIGXFSZ at its former action.
    sigaction(SIGXFSZ, &ignore, &saved_action_);
    rlimit limited = saved_limit_;
    // Only the soft limit changes: with the hard limit left alone, the destructor can raise it
    // again without privileges.
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    // Undone in reverse: the old limit is back before SIGXFSZ can act again.
    setrlimit(RLIMIT_FSIZE, &saved_limit_);
    sigaction(SIGXFSZ, &saved_action_, nullptr);
}

std::unique_ptr<PackedLauncher> pack_launcher(std::string_view payload_bytes, Packer packer) {
    auto launcher = std::make_unique<PackedLauncher>();
    // Resolving home is enough for a real path, since bin and launcher are created directly below
    // it.
    fs::path bin = fs::canonical(launcher->home.path()) / "bin";
    fs::create_directory(bin);
    launcher->path = bin / "launcher";
    launcher->packed = pack_raw(payload_bytes, launcher->path, {}, packer);
    return launcher;
}

void disable_core_files() {
    // The hard limit drops too, so an unprivileged test program cannot undo this later.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

std::string format_message(const char* format, const std::string& first, const std::string& second,
                           const std::string& third) {
    // Extra arguments beyond the format's are ignored by printf.
    int length = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str(), third.c_str());
    // One byte more for the terminator that snprintf writes: "abc" has length 3, needs 4 bytes,
    // and is 3 long again after pop_back.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str(), third.c_str());
    text.pop_back();
    return text;
}

std::string place_refusal(const char* place_format, const std::string& directory, const std::string& reason) {
    return format_message(place_format, directory) + " " + reason;
}

namespace {

// Below a device: the fallback folder's first level cannot be made there.
constexpr const char NO_FALLBACK_CACHE_HOME[] = "/dev/null";

}  // namespace

void without_fallback_places(std::vector<std::string>& env) {
    std::erase_if(env, [](const std::string& entry) {
        // The "=" belongs to the prefix, so a variable whose name merely begins the same way is
        // kept.
        return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("XDG_CACHE_HOME=", 0) == 0;
    });
    env.push_back(std::string("XDG_CACHE_HOME=") + NO_FALLBACK_CACHE_HOME);
}

std::string no_place_message(const std::string& temporary_refusal) {
    const std::string runtime = std::string(PLACE_RUNTIME_DIRECTORY_UNSET) + " " + PLACE_REASON_NOT_SET;
    std::string folder_path = FALLBACK_PLACE_TEMPLATE;
    const std::string cache_dir = "{CACHE_DIR}";
    EXPECT_EQ(folder_path.rfind(cache_dir, 0), 0u) << "the fallback folder no longer starts at {CACHE_DIR}";
    // With the placeholder at the start, "{CACHE_DIR}/x" becomes "/dev/null/x". A lookup below a
    // device fails with ENOTDIR, hence the reason used next.
    folder_path.replace(0, cache_dir.size(), NO_FALLBACK_CACHE_HOME);
    const std::string folder = place_refusal(PLACE_FALLBACK_FOLDER, folder_path,
                                             format_message(PLACE_REASON_UNUSABLE, std::strerror(ENOTDIR)));
    return format_message(MSG_NO_PLACE_TO_UNPACK, temporary_refusal, runtime, folder);
}

namespace {

std::string regex_escape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{}-/)";
    std::string escaped;
    for (char c : text) {
        if (special.find(c) != std::string::npos) escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

bool matches_with_directory(const std::string& text, const std::string& expected, const fs::path& tmpdir,
                            pid_t launcher_pid) {
    const std::string placeholder = "{DIR}";
    // For pid 42 and tmpdir /tmp this accepts /tmp/onefile_42_123456_abcdefghijk. The fixed part
    // is escaped, so a dot in tmpdir matches only a dot.
    const std::string directory =
        regex_escape(tmpdir.string() + "/onefile_" + std::to_string(launcher_pid) + "_") +
        "[0-9]{6}_[A-Za-z0-9_\\-]{11}";
    std::string pattern;
    std::size_t from = 0;
    for (std::size_t at; (at = expected.find(placeholder, from)) != std::string::npos;
         from = at + placeholder.size()) {
        // Only the text between placeholders is escaped; each placeholder matches on its own.
        pattern += regex_escape(expected.substr(from, at - from)) + directory;
    }
    pattern += regex_escape(expected.substr(from));
    return std::regex_match(text, std::regex(pattern));
}

std::vector<std::string> probe_environment(const fs::path& tmpdir, const fs::path& report,
                                           const std::string& mode) {
    std::vector<std::string> env = base_environment(tmpdir);
    env.push_back("PROBE_REPORT=" + report.string());
    env.push_back("PROBE_MODE=" + mode);
    return env;
}

namespace {

// Whether the ELF file names a program interpreter (PT_INTERP), which
// loads what LD_PRELOAD names.
bool has_interpreter(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // Program headers lie back to back: with e_phoff 64 and 56 bytes each, header 2 starts at
        // 176.
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
        if (segment.p_type == PT_INTERP) return true;
    }
    return false;
}

}  // namespace

void add_fault(std::vector<std::string>& env, const fs::path& launcher_path, const std::string& fault) {
    EXPECT_TRUE(has_interpreter(launcher_path))
        << launcher_path << " is linked statically: a preloaded library never reaches it (pack it with "
        << "Packer::injectable)";
    env.push_back(std::string("LD_PRELOAD=") + MOLVEX_FAULT_LIBRARY);
    env.push_back("MOLVEX_FAULT_EXE=" + launcher_path.string());
    env.push_back("MOLVEX_FAULT=" + fault);
    // In a sanitizer build the sanitizer runtime must otherwise come first.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
}

void make_idle(const fs::path& entry) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 2L * 24 * 3600;
    // Access and modification time both move back 172800 seconds; a symbolic link is dated itself,
    // not its target.
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << entry;
}

ProbeKiller& ProbeKiller::operator=(ProbeKiller&& other) noexcept {
    // Without this check, a self-assignment would kill the process still being watched.
    if (this != &other) {
        if (pid_ > 0) kill(pid_, SIGKILL);
        pid_ = other.release();
    }
    return *this;
}

ProbeKiller::~ProbeKiller() {
    // Pid 0 means nothing is watched; kill(0, ...) would hit the test's own process group.
    if (pid_ > 0) kill(pid_, SIGKILL);
}

pid_t ProbeKiller::release() { return std::exchange(pid_, 0); }

Result HeldProbe::stop() {
    process->signal(SIGTERM);
    Result result = process->wait();
    // Released only after the wait, when the pid may already belong to another process.
    probe.release();
    return result;
}

HeldProbe hold_probe(const Launch& launch, const fs::path& report) {
    HeldProbe held;
    held.process = std::make_unique<Process>(launch);
    std::optional<std::string> line = held.process->next_line();
    held.ready = line && line->rfind("ready ", 0) == 0;
    if (held.ready) {
        // "ready 1234" gives 1234 after its six-character prefix. Watching starts before the
        // report is read, so a failure there still ends the probe.
        held.probe.watch(static_cast<pid_t>(std::stol(line->substr(6))));
        // The probe closes its report before it writes the ready line, so the file is complete
        // here.
        held.report = read_report(report);
        held.directory = fs::path(held.report.fields["exe"]).parent_path();
    }
    return held;
}

}  // namespace molvex::test
