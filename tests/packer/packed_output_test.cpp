// What molvex-pack makes, seen from outside: --extract gives the tree the
// launcher itself unpacks, the executable is hardened and asks little of
// the C library, and a slow pack shows progress on a terminal only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elf_section.hpp"
#include "harness.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "progress.hpp"
#include "reuse_format.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

#ifdef MOLVEX_SANITIZE_BUILD
constexpr bool SANITIZER_BUILD = true;
#else
constexpr bool SANITIZER_BUILD = false;
#endif

// The main program lists the folder it was unpacked to, one line per entry:
// path, kind, permission bits and link target.
const std::string LISTING_PROGRAM =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" && find . -mindepth 1 -printf '%P|%y|%m|%l\\n' | LC_ALL=C sort\n";

// The same listing, made here, of the tree below `root`.
std::string listing(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
        char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        std::string target = S_ISLNK(st.st_mode) ? fs::read_symlink(entry.path()).string() : "";
        lines.push_back(entry.path().lexically_relative(root).string() + "|" + kind + "|" + mode + "|" +
                        target);
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// What a tree carries, as a payload sees it: per file or link, its kind,
// its content or target, and whether its owner may execute it.
struct Carried {
    char kind;
    std::string content;
    bool owner_executes;
    bool operator==(const Carried&) const = default;
};

std::map<std::string, Carried> carried(const fs::path& root) {
    std::map<std::string, Carried> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) {
            found[name] = {'l', fs::read_symlink(entry.path()).string(), false};
        } else if (entry.is_regular_file()) {
            found[name] = {'f', read_file(entry.path()), (mode_of(entry.path()) & S_IXUSR) != 0};
        }
    }
    return found;
}

void PrintTo(const Carried& c, std::ostream* os) {
    *os << "{" << c.kind << ", " << c.content.size() << " bytes, " << (c.owner_executes ? "x" : "-") << "}";
}

std::set<std::string> directories(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink()) {
            found.insert(entry.path().lexically_relative(root).string());
        }
    }
    return found;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

TEST(PackedOutput, ExtractGivesTheLaunchersTreeAndTheSourceTree) {
    TempDir work, tmpdir;
    fs::path tree = work.path() / "tree";
    // The main program is not executable on disk; packing makes it so.
    make_file(tree / "app", LISTING_PROGRAM, PLAIN);
    make_file(tree / "bin/tool", "#!/bin/sh\n", static_cast<fs::perms>(0700));
    make_file(tree / "bin/group-only", "group may execute, owner not", static_cast<fs::perms>(0654));
    make_file(tree / "lib/libx.so.1", "library bytes");
    make_link(tree / "lib/libx.so", "libx.so.1");
    make_file(tree / "share/doc/read me \xc3\xbc.txt", "private", static_cast<fs::perms>(0600));
    fs::create_hard_link(tree / "lib/libx.so.1", tree / "share/hard");
    make_link(tree / "linkdir", "share");
    make_link(tree / "dangling", "../../nowhere");
    make_file(tree / "data/big", pattern(3 * 1024 * 1024 + 7));
    make_file(tree / "data/empty", "");
    fs::create_directories(tree / "cache/empty");

    fs::path out = work.path() / "app.run", payload = work.path() / "app.payload";
    UmaskGuard usual(022);
    Result packed = pack({{"--main", "app", tree.string(), "-o", out.string()}}, tmpdir.path());
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    EXPECT_EQ(packed.err,
              "molvex-pack: warning: '" + (tree / "cache/empty").string() +
                  "' is an empty directory; it is not carried\n"
                  "molvex-pack: warning: 'dangling' is a link to '../../nowhere', outside the tree; "
                  "it will point there on the target machine\n");
    Result payload_only =
        pack({{"--payload-only", "--main", "app", tree.string(), "-o", payload.string()}}, tmpdir.path());
    ASSERT_EQ(payload_only.exit_code(), 0) << payload_only.err;

    Result ran = run(Launch{out, {"app.run"}, base_environment(tmpdir.path()), std::nullopt});
    ASSERT_EQ(ran.exit_code(), 0) << ran.err;
    ASSERT_NE(ran.out, "");

    fs::path from_executable = work.path() / "x1", from_payload = work.path() / "x2";
    fs::create_directories(from_payload);  // an existing empty directory will do
    for (const auto& [file, dir] : {std::pair{out, from_executable}, std::pair{payload, from_payload}}) {
        Result extracted = pack({"--extract", file.string(), dir.string()});
        ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
        EXPECT_EQ(extracted.out + extracted.err, "");
        EXPECT_EQ(listing(dir), ran.out) << "unpacked from " << file;
    }
    EXPECT_EQ(mode_of(from_executable), 0700u);

    std::map<std::string, Carried> expected = carried(tree);
    expected["app"].owner_executes = true;
    EXPECT_EQ(carried(from_executable), expected);
    EXPECT_EQ(directories(from_executable),
              (std::set<std::string>{"bin", "data", "lib", "share", "share/doc"}));
}

// readelf's lines that contain `marker`.
std::vector<std::string> lines_with(const std::string& text, const std::string& marker) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(marker) != std::string::npos) found.push_back(line);
    }
    return found;
}

// Both launchers, the one with the decoder too (which links zstd's statically).
class Hardened : public ::testing::TestWithParam<bool> {};

TEST_P(Hardened, IsStaticAndPositionIndependentWithFullRelroAndNoExecutableStack) {
    TempDir work;
    make_file(work.path() / "tree/app", "#!/bin/sh\n", EXECUTABLE);
    fs::path out = work.path() / "app.run";
    std::vector<std::string> args{work.path().string() + "/tree", "-o", out.string()};
    if (GetParam()) args.insert(args.begin(), "--compress");
    Result packed = pack(args);
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;

    std::vector<std::string> type = lines_with(readelf({"-h"}, out), "Type:");
    ASSERT_EQ(type.size(), 1u);
    EXPECT_NE(type[0].find("DYN"), std::string::npos) << type[0];

    std::string dynamic = readelf({"-d"}, out);
    std::vector<std::string> flags_1 = lines_with(dynamic, "(FLAGS_1)");
    ASSERT_EQ(flags_1.size(), 1u) << dynamic;
    EXPECT_NE(flags_1[0].find(" PIE"), std::string::npos) << flags_1[0];
    EXPECT_NE(flags_1[0].find(" NOW"), std::string::npos) << flags_1[0];
    std::vector<std::string> flags = lines_with(dynamic, "(FLAGS)");
    ASSERT_EQ(flags.size(), 1u) << dynamic;
    EXPECT_NE(flags[0].find("BIND_NOW"), std::string::npos) << flags[0];

    std::string segments = readelf({"-l"}, out);
    EXPECT_EQ(lines_with(segments, "GNU_RELRO").size(), 1u) << segments;
    std::vector<std::string> stack = lines_with(segments, "GNU_STACK");
    ASSERT_EQ(stack.size(), 1u) << segments;
    // GNU_STACK, offset, address, physical address, file size, memory size,
    // then the flags up to the alignment.
    std::istringstream words(stack[0]);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    ASSERT_GE(fields.size(), 8u) << stack[0];
    std::string stack_flags;
    for (std::size_t i = 6; i + 1 < fields.size(); ++i) stack_flags += fields[i];
    EXPECT_EQ(stack_flags, "RW") << stack[0];

    // The sanitizer runtimes need the dynamic loader: that build's
    // launchers stay dynamic.
    if (SANITIZER_BUILD) return;
    // Static: neither the packed file nor the prebuilt launcher it was made
    // from names a program interpreter or a library, so nothing is loaded
    // at start and any C library (or none) on the target will do.
    const fs::path prebuilt =
        fs::path(MOLVEX_PACK_PATH).parent_path() / molvex::pack_config::LAUNCHER_LIBDIR_NAME /
        (GetParam() ? molvex::pack_config::LAUNCHER_ZSTD_FILE : molvex::pack_config::LAUNCHER_FILE);
    for (const fs::path& file : {out, prebuilt}) {
        std::string program_headers = readelf({"-lW"}, file);
        EXPECT_EQ(lines_with(program_headers, "INTERP").size(), 0u) << file << "\n" << program_headers;
        EXPECT_EQ(lines_with(program_headers, "Requesting program interpreter").size(), 0u) << file;
        std::string file_dynamic = readelf({"-dW"}, file);
        EXPECT_EQ(lines_with(file_dynamic, "(NEEDED)").size(), 0u) << file << "\n" << file_dynamic;
    }
}

INSTANTIATE_TEST_SUITE_P(Launchers, Hardened, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Compressed" : "Stored"; });

// The payload of a file packed without --compress is byte for byte what
// every earlier molvex-pack made of the same tree: launchers of before
// read it, and its content key (and so every cache entry) stays.
TEST(PackedOutput, AnUncompressedPayloadKeepsItsBytes) {
    TempDir work, tmpdir;
    fs::path tree = work.path() / "tree";
    make_file(tree / "main", "#!/bin/sh\necho hi\n", EXECUTABLE);
    std::string library;
    for (int i = 0; i < 1000; ++i) {
        for (int byte = 0; byte < 256; ++byte) library += static_cast<char>(byte);
    }
    make_file(tree / "lib/a.so", library);
    make_file(tree / "data/empty", "");
    make_link(tree / "lib/link", "a.so");
    fs::path payload = work.path() / "payload";
    Result packed =
        pack({{"--payload-only", "--main", "main", tree.string(), "-o", payload.string()}}, tmpdir.path());
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    EXPECT_EQ(sha256_hex(read_file(payload)),
              "fdb6f5b206505108e9a91508f16d957094a79efa778f4ea06a55b347e49dd301");

    fs::path out = work.path() / "app.run";
    packed = pack({{"--main", "main", tree.string(), "-o", out.string()}}, tmpdir.path());
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    EXPECT_EQ(payload_section(out), read_file(payload));
}

// A binary tool run on `file`: its standard output; it must succeed and say
// nothing on standard error.
std::string tool_output(const char* tool, std::vector<std::string> args, const fs::path& file) {
    Launch launch{
        tool, {fs::path(tool).filename().string()}, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, std::nullopt};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.argv.push_back(file.string());
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 0) << tool << ": " << result.err;
    EXPECT_EQ(result.err, "") << tool;
    return result.out;
}

TEST(PackedOutput, TheBinaryToolsReadItWithoutComplaint) {
    TempDir work;
    make_file(work.path() / "tree/app", "#!/bin/sh\n", EXECUTABLE);
    make_file(work.path() / "tree/data", pattern(100000));
    fs::path out = work.path() / "app.run";
    Result packed = pack({work.path().string() + "/tree", "-o", out.string()});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;

    std::string headers = tool_output(MOLVEX_READELF, {"-lSdnW"}, out);
    EXPECT_NE(headers.find("Build ID: "), std::string::npos) << headers;
    std::string sections = tool_output(MOLVEX_OBJDUMP, {"-h"}, out);
    EXPECT_NE(sections.find(".lrodata"), std::string::npos) << sections;
    tool_output(MOLVEX_STRIP, {"--only-keep-debug", "-o", "/dev/null"}, out);
}

// The build id as readelf shows it, in hexadecimal.
std::string build_id(const fs::path& file) {
    std::string notes = readelf({"-n"}, file);
    std::size_t at = notes.find("Build ID: ");
    if (at == std::string::npos) return "";
    at += 10;
    return notes.substr(at, notes.find('\n', at) - at);
}

TEST(PackedOutput, TheBuildIdIsTheSha1OfTheFileAndThePayloadsDigestAndDiffersBetweenPayloads) {
    TempDir work;
    fs::path tree = work.path() / "tree", first = work.path() / "first.run",
             second = work.path() / "second.run", reuse = work.path() / "reuse.run";
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    make_file(tree / "data", pattern(70000));
    ASSERT_EQ(pack({tree.string(), "-o", first.string()}).exit_code(), 0);
    ASSERT_EQ(pack({"--cache", tree.string(), "-o", reuse.string()}).exit_code(), 0);
    make_file(tree / "data", pattern(70000).replace(1234, 1, "!"));
    ASSERT_EQ(pack({tree.string(), "-o", second.string()}).exit_code(), 0);

    std::string id = build_id(first);
    ASSERT_EQ(id.size(), 40u) << id;
    EXPECT_NE(build_id(second), id);

    // The SHA-1 of the file without its payload, with the build id's own
    // bytes and the payload's digest zero, and in reuse mode the content
    // key's too, followed by the payload's SHA-256, as sha1sum computes it.
    for (const fs::path& file : {first, reuse}) {
        std::string bytes = read_file(file), id_bytes;
        const std::string file_id = build_id(file);
        ASSERT_EQ(file_id.size(), 40u) << file_id;
        for (std::size_t i = 0; i < file_id.size(); i += 2) {
            id_bytes += static_cast<char>(std::stoi(file_id.substr(i, 2), nullptr, 16));
        }
        std::size_t at = bytes.find(id_bytes);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(bytes.find(id_bytes, at + 1), std::string::npos);
        bytes.replace(at, id_bytes.size(), std::string(id_bytes.size(), '\0'));
        const std::size_t payload_at = section_offset(file, std::string(molvex::PAYLOAD_SECTION));
        const std::size_t payload_size =
            read_le64(reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.find(MOLVEX_RECORD_MAGIC) +
                      MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET);
        const std::string payload_digest = sha256_hex(bytes.substr(payload_at, payload_size));
        const std::size_t digest_at = bytes.find(MOLVEX_RECORD_MAGIC) + MOLVEX_RECORD_DIGEST_OFFSET;
        bytes.replace(digest_at, MOLVEX_RECORD_DIGEST_FIELD, std::string(MOLVEX_RECORD_DIGEST_FIELD, '\0'));
        if (file == reuse) {
            const std::size_t key_at = bytes.find(MOLVEX_RECORD_MAGIC) + MOLVEX_RECORD_KEY_OFFSET;
            ASSERT_NE(bytes[key_at], '\0') << "no key";
            bytes.replace(key_at, CACHE_KEY_LENGTH, std::string(CACHE_KEY_LENGTH, '\0'));
        }
        bytes.erase(payload_at, payload_size);
        for (std::size_t i = 0; i < payload_digest.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(payload_digest.substr(i, 2), nullptr, 16));
        }
        write_file(work.path() / "zeroed", bytes);
        Result sum = run(Launch{"/usr/bin/sha1sum",
                                {"sha1sum", (work.path() / "zeroed").string()},
                                {"PATH=/usr/bin:/bin"},
                                std::nullopt});
        ASSERT_EQ(sum.exit_code(), 0) << sum.err;
        EXPECT_EQ(sum.out.substr(0, 40), file_id) << file;
    }
}

// `launch` with NAME=VALUE in place of any NAME it had.
Launch with_variable(Launch launch, const std::string& assignment) {
    std::string name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(launch.env, [&](const std::string& e) { return e.starts_with(name); });
    launch.env.push_back(assignment);
    return launch;
}

TEST(PackedOutput, PacksTheSameBytesWhateverTheEnvironmentSaysOfCompilers) {
    TempDir work, tmpdir, empty_path;
    fs::path tree = work.path() / "tree";
    make_file(tree / "app", "#!/bin/sh\necho \"ran with $*\"\n", EXECUTABLE);
    make_file(tree / "share/data", pattern(5000));
    auto launch = [&](const std::string& out) {
        return pack_launch({{tree.string(), "-o", (work.path() / out).string()}}, tmpdir.path());
    };
    Result usual = run(launch("usual.run"));
    ASSERT_EQ(usual.exit_code(), 0) << usual.err;
    const std::string expected = read_file(work.path() / "usual.run");

    const std::vector<std::pair<std::string, std::vector<std::string>>> environments = {
        // Neither a compiler, an assembler nor a linker can be found.
        {"nothing-on-path", {"PATH=" + empty_path.path().string()}},
        {"clang", {"CXX=clang++", "CC=clang"}},
        {"false-tools", {"CXX=/bin/false", "CC=/bin/false", "AS=/bin/false", "LD=/bin/false"}},
    };
    for (const auto& [label, variables] : environments) {
        Launch changed = launch(label + ".run");
        for (const std::string& variable : variables) changed = with_variable(changed, variable);
        Result packed = run(changed);
        EXPECT_EQ(packed.exit_code(), 0) << label << ": " << packed.err;
        EXPECT_EQ(packed.err, "") << label;
        EXPECT_TRUE(read_file(work.path() / (label + ".run")) == expected) << label << ": the bytes differ";
        Result ran = run(Launch{
            work.path() / (label + ".run"), {"x", "one"}, base_environment(tmpdir.path()), std::nullopt});
        EXPECT_EQ(ran.exit_code(), 0) << label << ": " << ran.err;
        EXPECT_EQ(ran.out, "ran with one\n") << label;
    }
}

// molvex-pack with its standard error on a pseudo-terminal, whose other side
// the test reads.
class TerminalRun {
public:
    explicit TerminalRun(const Launch& launch) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        std::string terminal = ::ptsname(master_);
        std::vector<char*> argv, envp;
        for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::string exe = launch.executable.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int err = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
            int null = ::open("/dev/null", O_RDWR);
            if (err < 0 || null < 0) ::_exit(127);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    // Reads what the terminal shows until `text` is among it; false at the
    // end of the output or after the timeout.
    bool wait_for(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (shown_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Waits for the end, then reads the rest of the output.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        // With every writer gone, the master reads what is left, then EIO.
        while (read_some(10000)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& shown() const { return shown_; }

private:
    bool read_some(int timeout_ms) {
        pollfd fd{master_, POLLIN, 0};
        int ready = ::poll(&fd, 1, timeout_ms);
        if (ready <= 0) return ready < 0 && errno == EINTR;
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        shown_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string shown_;
};

TEST(PackedOutput, ASlowPackShowsProgressOnATerminalAndNowhereElse) {
    TempDir work, gates, tmpdir;
    make_file(work.path() / "tree/app", "#!/bin/sh\n", EXECUTABLE);
    make_file(work.path() / "tree/data", std::string(1 << 20, 'x'));
    Gate to_file(gates.path() / "file"), to_terminal(gates.path() / "terminal");
    auto launch = [&](const std::string& out, const Gate& gate) {
        return held_pack_launch({{work.path().string() + "/tree", "-o", (work.path() / out).string()}},
                                tmpdir.path(), gate, "/data", 2);
    };

    // Both are held while they write the payload, for longer than a quick
    // pack takes; the first bytes after that show the line.
    Process to_a_file(launch("file.run", to_file));
    TerminalRun on_a_terminal(launch("terminal.run", to_terminal));
    ASSERT_TRUE(to_file.wait_held());
    ASSERT_TRUE(to_terminal.wait_held());
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + molvex::Progress::SHOW_AFTER);
    to_file.open_it();
    to_terminal.open_it();

    Result quiet = to_a_file.wait();
    EXPECT_EQ(quiet.exit_code(), 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(on_a_terminal.wait(), 0) << on_a_terminal.shown();
    const std::string& shown = on_a_terminal.shown();
    EXPECT_TRUE(shown.starts_with("\rmolvex-pack: writing the payload: ")) << shown;
    // Rewritten in place and cleared at the end; the one line that stays is
    // the summary.
    std::size_t cleared = shown.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << shown;
    std::string rest = shown.substr(cleared + 4);
    EXPECT_TRUE(rest.starts_with("molvex-pack: packed '")) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
    EXPECT_TRUE(fs::is_regular_file(work.path() / "terminal.run"));
}

// What a pack says on standard error, on a terminal or elsewhere. In the
// arguments and the expected text, {T} is the tree, {O} the output and
// {SIZES} the summary's sizes of the output that was made.
struct Said {
    const char* label;
    std::function<void(const fs::path& tree)> setup;
    std::vector<std::string> args;
    bool on_terminal;
    std::string err;
    std::string listing_starts{};  // the start of --list's entries, if given
};

void PrintTo(const Said& c, std::ostream* os) { *os << c.label; }

class Messages : public testing::TestWithParam<Said> {};

std::string sizes_of(const fs::path& out) {
    std::optional<std::string> payload = payload_section(out);
    return "payload " + molvex::byte_count_text(payload ? payload->size() : 0) + ", file " +
           molvex::byte_count_text(fs::file_size(out));
}

TEST_P(Messages, AreSaidAsTheyShouldBe) {
    const Said& c = GetParam();
    TempDir work, tmpdir;
    fs::path tree = work.path() / "tree", out = work.path() / "tree-out.run";
    fs::create_directories(tree);
    c.setup(tree);
    auto expand = [&](std::string text) {
        for (const auto& [name, value] :
             {std::pair<std::string, std::string>{"{T}", tree.string()}, {"{O}", out.string()}}) {
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, 3, value);
        }
        return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    // The output is the one the case names, or the usual one.
    auto given = std::find(args.begin(), args.end(), "-o");
    if (given != args.end() && given + 1 != args.end()) {
        out = *(given + 1);
    } else {
        args.insert(args.end(), {"-o", out.string()});
    }
    Launch launch = pack_launch({args}, tmpdir.path());

    std::string said;
    if (c.on_terminal) {
        TerminalRun terminal(launch);
        ASSERT_EQ(terminal.wait(), 0) << terminal.shown();
        said = terminal.shown();
        // The terminal turns each newline into a carriage return and a
        // newline; a progress line, on a very slow machine, ends in a clear.
        if (std::size_t cleared = said.rfind("\r\033[K"); cleared != std::string::npos)
            said.erase(0, cleared + 4);
        std::erase(said, '\r');
    } else {
        Result result = run(launch);
        ASSERT_EQ(result.exit_code(), 0) << result.err;
        said = result.err;
    }
    std::string expected = expand(c.err);
    if (std::size_t at = expected.find("{SIZES}"); at != std::string::npos)
        expected.replace(at, 7, sizes_of(out));
    EXPECT_EQ(said, expected);
    if (!c.listing_starts.empty()) {
        // The entries follow the header's "#" lines.
        Result listed = pack({"--list", out.string()});
        std::size_t entries = 0;
        while (listed.out.compare(entries, 2, "# ") == 0) entries = listed.out.find('\n', entries) + 1;
        EXPECT_TRUE(listed.out.substr(entries).starts_with(c.listing_starts)) << listed.out;
    }
}

void small_application(const fs::path& tree) {
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    make_file(tree / "lib/one", "1");
    make_link(tree / "lib/two", "one");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Messages,
    testing::Values(
        Said{"SummaryOnATerminal",
             small_application,
             {"{T}"},
             true,
             "molvex-pack: packed '{O}': main program 'app', 3 entries, {SIZES}\n"},
        Said{"NothingElsewhere", small_application, {"{T}"}, false, ""},
        Said{"OneEntry",
             [](const fs::path& t) { make_file(t / "app", "#!/bin/sh\n", EXECUTABLE); },
             {"{T}"},
             true,
             "molvex-pack: packed '{O}': main program 'app', 1 entry, {SIZES}\n"},
        // Packed a second time into the tree: the first output, executable
        // and directly in the tree, is neither packed nor a main program.
        Said{"OutputInsideTheTree",
             [](const fs::path& t) {
                 small_application(t);
                 make_file(t / "app.run", "an earlier output", EXECUTABLE);
             },
             {"{T}", "-o", "{T}/app.run"},
             false,
             "molvex-pack: warning: the output '{T}/app.run' lies inside '{T}'; the file there now is left "
             "out "
             "of the payload\n",
             "file\t0x01\t10\tapp\nfile\t0x00\t1\tlib/one\nlink"},
        Said{"MainProgramThatWillNotRun",
             [](const fs::path& t) { make_file(t / "notes.txt", "plain text", EXECUTABLE); },
             {"{T}"},
             false,
             "molvex-pack: warning: the main program '{T}/notes.txt' is neither an ELF executable nor a "
             "script "
             "that starts with \"#!\"; it will not run\n"},
        Said{"EmptyMainProgram",
             [](const fs::path& t) { make_file(t / "app", "", EXECUTABLE); },
             {"--main", "app", "{T}"},
             false,
             "molvex-pack: warning: the main program '{T}/app' is neither an ELF executable nor a script "
             "that starts with \"#!\"; it will not run\n"},
        Said{"ElfMainProgram",
             [](const fs::path& t) { make_file(t / "probe", probe_binary(), EXECUTABLE); },
             {"{T}"},
             false,
             ""}),
    [](const testing::TestParamInfo<Said>& info) { return std::string(info.param.label); });

}  // namespace
