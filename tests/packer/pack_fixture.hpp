// Helpers for the tests that run molvex-pack as a real process: trees made
// on disk, packer runs with a private $TMPDIR, and a look at the sections
// of what it made through objcopy rather than the packer's own reader.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace molvex::test {

inline constexpr fs::perms EXECUTABLE = static_cast<fs::perms>(0755);
inline constexpr fs::perms PLAIN = static_cast<fs::perms>(0644);

void make_file(const fs::path& path, const std::string& contents, fs::perms mode = PLAIN);
void make_link(const fs::path& path, const std::string& target);
// The permission bits of what `path` names, links followed; 0 if nothing.
unsigned mode_of(const fs::path& path);

// A run of molvex-pack. A fresh $TMPDIR for each run lets a test see what a
// run left there.
struct PackRun {
    std::vector<std::string> args;
    std::vector<std::string> extra_env = {};
    std::optional<fs::path> cwd = {};
};

Launch pack_launch(const PackRun& run, const fs::path& tmpdir);
// The same run, held (pack_hold.c) at the `at`-th open of a path that ends
// in `suffix` until `gate` is opened.
class Gate;
Launch held_pack_launch(const PackRun& run, const fs::path& tmpdir, const Gate& gate,
                        const std::string& suffix, int at);
Result pack(const PackRun& run, const fs::path& tmpdir);
Result pack(const std::vector<std::string>& args);

// The bytes of the section the launcher's payload is linked into; nullopt
// if there is none.
std::optional<std::string> payload_section(const fs::path& executable);
// The bytes of the section `section`, read by objcopy; nullopt if there is
// none.
std::optional<std::string> section_contents(const fs::path& executable, const std::string& section);

// Installs a copy of molvex-pack (prefix/bin/molvex-pack) and its prebuilt
// launcher below prefix, for a test that changes the launcher; returns the
// copy of the launcher.
fs::path install_copy(const fs::path& prefix);

// The bytes of the record section of `executable`; zeros, after a
// failure, if it has none of MOLVEX_RECORD_SIZE bytes.
std::string record_of(const fs::path& executable);

// What readelf says about `file` with `options` (for example "-d").
std::string readelf(const std::vector<std::string>& options, const fs::path& file);

// The file offset of the section `section` of `executable`, as readelf
// gives it; 0, after a failure, if it has none.
std::uint64_t section_offset(const fs::path& executable, const std::string& section);

// The SHA-256 of `bytes` in lower-case hex, as sha256sum computes it.
std::string sha256_hex(const std::string& bytes);

// The header that --info shows for `executable` (packed by this build),
// computed without molvex-pack: `mode_and_stop` (its first two lines,
// given), the packer line, the payload line with the section's size and
// offset as objcopy and readelf give them and `entries`, and the digest
// line with the section's SHA-256 from sha256sum.
std::string expected_info(const fs::path& executable, const std::string& mode_and_stop, std::size_t entries);

// The fifos through which a held molvex-pack says that it is held
// (path.held) and waits to go on (path).
class Gate {
public:
    explicit Gate(const fs::path& path);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // True once molvex-pack is held; false after the timeout.
    bool wait_held(std::chrono::seconds timeout = std::chrono::seconds(60));
    void open_it();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    int held_fd_ = -1;
};

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask);
    ~UmaskGuard();
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

}  // namespace molvex::test
