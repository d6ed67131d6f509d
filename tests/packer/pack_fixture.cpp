/*
 * Builds the inputs for packer tests, runs the packer as a child process and examines its output
 * with outside tools. A `PackRun` becomes a `Launch`, which `test::run` turns into a `Result`; a
 * held launch also carries a `Gate`'s fifo path in its environment, so a test starts it, calls
 * `wait_held`, then `open_it`. Section bytes come from objcopy, offsets from readelf's text and
 * digests from sha256sum, and `expected_info` joins all three. Scratch files live in a `TempDir`
 * local to each call.
 */
#include "pack_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "error_text.hpp"
#include "pack_config.hpp"
#include "payload_symbols.h"

namespace molvex::test {

// The mode is set after the write, so a mode without owner write still works for a new file, and
// the umask cannot trim it.
void make_file(const fs::path& path, const std::string& contents, fs::perms mode) {
    fs::create_directories(path.parent_path());
    write_file(path, contents);
    fs::permissions(path, mode);
}

void make_link(const fs::path& path, const std::string& target) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

unsigned mode_of(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// `extra_env` is appended and replaces nothing: a name already in `base_environment` would be
// there twice.
Launch pack_launch(const PackRun& run, const fs::path& tmpdir) {
    Launch launch{MOLVEX_PACK_PATH, {"molvex-pack"}, base_environment(tmpdir), run.cwd};
    launch.argv.insert(launch.argv.end(), run.args.begin(), run.args.end());
    launch.env.insert(launch.env.end(), run.extra_env.begin(), run.extra_env.end());
    return launch;
}

Launch held_pack_launch(const PackRun& run, const fs::path& tmpdir, const Gate& gate,
                        const std::string& suffix, int at) {
    Launch launch = pack_launch(run, tmpdir);
    launch.env.insert(launch.env.end(),
                      {std::string("LD_PRELOAD=") + MOLVEX_PACK_HOLD_LIBRARY, "MOLVEX_HOLD_SUFFIX=" + suffix,
                       "MOLVEX_HOLD_AT=" + std::to_string(at), "MOLVEX_HOLD_GATE=" + gate.path().string(),
                       // A sanitized molvex-pack wants its runtime loaded first.
                       "ASAN_OPTIONS=verify_asan_link_order=0"});
    return launch;
}

Gate::Gate(const fs::path& path) : path_(path) {
    fs::path held = path.string() + ".held";
    if (::mkfifo(path.c_str(), 0600) != 0 || ::mkfifo(held.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Both ends open here, so that molvex-pack's opens never wait and a line
    // stays in its pipe until it is read.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Only this end is non-blocking: `wait_held` polls it under a deadline, and its read must not
    // outlast that.
    held_fd_ = ::open(held.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
}

Gate::~Gate() {
    ::close(fd_);
    ::close(held_fd_);
    ::unlink(path_.c_str());
    ::unlink((path_.string() + ".held").c_str());
}

bool Gate::wait_held(std::chrono::seconds timeout) {
    pollfd ready{held_fd_, POLLIN, 0};
    // Fixed once, so that a poll restarted after EINTR gets only the time left, not the whole
    // timeout again.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char line[5];
        return ::read(held_fd_, line, sizeof line) == 5 && std::string(line, 5) == "held\n";
    }
}

// The line stays in the fifo, so this may come before the packer starts to wait.
void Gate::open_it() { EXPECT_EQ(::write(fd_, "go\n", 3), 3); }

// `test::` is needed because the parameter `run` hides the function of that name.
Result pack(const PackRun& run, const fs::path& tmpdir) { return test::run(pack_launch(run, tmpdir)); }

Result pack(const std::vector<std::string>& args) {
    TempDir tmpdir;
    return pack(PackRun{args}, tmpdir.path());
}

std::optional<std::string> payload_section(const fs::path& executable) {
    return section_contents(executable, ".lrodata");
}

std::optional<std::string> section_contents(const fs::path& executable, const std::string& section) {
    TempDir scratch;
    fs::path dump = scratch.path() / "section";
    // objcopy rewrites its input when given no output name; the throwaway "copy" keeps
    // `executable` untouched.
    Result result = test::run(Launch{MOLVEX_OBJCOPY,
                                     {"objcopy", "--dump-section", section + "=" + dump.string(),
                                      executable.string(), (scratch.path() / "copy").string()},
                                     {"PATH=/usr/bin:/bin"},
                                     std::nullopt});
    if (result.exit_code() != 0) return std::nullopt;
    return read_file(dump);
}

std::string record_of(const fs::path& executable) {
    std::optional<std::string> record = section_contents(executable, ".molvex_record");
    EXPECT_TRUE(record && record->size() == MOLVEX_RECORD_SIZE) << executable;
    return record.value_or(std::string(MOLVEX_RECORD_SIZE, '\0'));
}

std::string readelf(const std::vector<std::string>& options, const fs::path& file) {
    // `-W` keeps each section or segment on one line and `LC_ALL=C` keeps the wording fixed;
    // callers that search or split this text rely on both.
    Launch launch{MOLVEX_READELF, {"readelf", "-W"}, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, std::nullopt};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.push_back(file.string());
    Result result = test::run(launch);
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    return result.out;
}

std::uint64_t section_offset(const fs::path& executable, const std::string& section) {
    // "  [28] .lrodata  PROGBITS  000000000003df28 011f28 000048 ...": the
    // name, its type, its address, then its offset in hex.
    std::istringstream lines(readelf({"-S"}, executable));
    for (std::string line; std::getline(lines, line);) {
        // Cutting after ']' matters because "[ 1]" would split into two words and "[28]" into one.
        // A line without ']' is read whole, as npos + 1 wraps to 0.
        std::istringstream words(line.substr(line.find(']') + 1));
        std::string name, type, address, offset;
        // The heading row parses too, but its name never equals a section's. For the sample row
        // above, offset "011f28" gives 73512.
        if (words >> name >> type >> address >> offset && name == section)
            return std::stoull(offset, nullptr, 16);
    }
    ADD_FAILURE() << executable << " has no section " << section;
    return 0;
}

std::string sha256_hex(const std::string& bytes) {
    TempDir scratch;
    fs::path input = scratch.path() / "bytes";
    write_file(input, bytes);
    Result sum = test::run(
        Launch{"/usr/bin/sha256sum", {"sha256sum", input.string()}, {"PATH=/usr/bin:/bin"}, std::nullopt});
    EXPECT_EQ(sum.exit_code(), 0) << sum.err;
    // The digest's 32 bytes print as 64 hex digits; the file name after them is dropped.
    return sum.out.substr(0, 64);
}

std::string expected_info(const fs::path& executable, const std::string& mode_and_stop, std::size_t entries) {
    const std::string payload = payload_section(executable).value_or("");
    return mode_and_stop + "# packed by molvex-pack " + std::string(pack_config::VERSION) +
           ", record version " + std::to_string(MOLVEX_RECORD_VERSION) + "\n" + "# payload " +
           readable_size(payload.size()) + " at offset " +
           std::to_string(section_offset(executable, ".lrodata")) + " in the file, " +
           std::to_string(entries) + " entries\n# payload sha256 " + sha256_hex(payload) + "\n";
}

// Keeps `bin` and `lib` side by side below the prefix. The prefix should be fresh, since
// `copy_file` throws if the target exists.
fs::path install_copy(const fs::path& prefix) {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib");
    fs::copy_file(MOLVEX_PACK_PATH, prefix / "bin/molvex-pack");
    fs::copy(fs::path(MOLVEX_PACK_PATH).parent_path() / pack_config::LAUNCHER_LIBDIR_NAME,
             prefix / "lib/molvex-onefile", fs::copy_options::recursive);
    return prefix / "lib/molvex-onefile" / pack_config::LAUNCHER_FILE;
}

// The umask belongs to the whole process and children inherit it, so packer runs started during
// the guard's life get it too.
UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

}  // namespace molvex::test
