// Unpacking into a folder that the user names, with the file's own
// MOLVEX_ONEFILE_EXTRACT and with molvex-pack --extract, against another
// user: a real account made for these tests and removed after them, whose
// commands run through setpriv. The folder must be new or an empty one that
// only the user can change, reached without a link; what the other user
// plants at an entry's name while the unpacking is held there (through the
// preloaded hooks) is refused, never opened or followed. Every unpacking
// runs under a watchdog (timeout(1)), so that one that blocks still ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "self_service.hpp"

namespace molvex::test {
namespace {

constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* TIMEOUT = "/usr/bin/timeout";
// What the watchdog gives an unpacking before it ends it (SIGTERM, then
// SIGKILL): far more than any of these needs, so that only a blocked one
// meets it. timeout(1) then ends with WATCHDOG_FIRED.
constexpr const char* WATCHDOG_SECONDS = "30";
constexpr int WATCHDOG_FIRED = 124;
const std::vector<std::string> ADMIN_ENV = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

enum class Tool { own, packer };
const char* tool_name(Tool tool) {
    return tool == Tool::own ? "MOLVEX_ONEFILE_EXTRACT" : "molvex-pack --extract";
}

std::string printed(const char* format, std::initializer_list<std::string> values) {
    std::vector<const char*> v;
    for (const std::string& value : values) v.push_back(value.c_str());
    v.resize(4, "");
    char text[8192];
    std::snprintf(text, sizeof text, format, v[0], v[1], v[2], v[3]);
    return text;
}

// The other user's account, made once for the suite.
std::string other_name;
uid_t other_uid = 0;
gid_t other_gid = 0;

// The other user runs the command (an absolute path and its arguments).
void as_other(std::vector<std::string> command) {
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(other_uid),
                                     "--regid=" + std::to_string(other_gid), "--init-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    Result result = run(Launch{SETPRIV, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
    EXPECT_EQ(result.exit_code(), 0) << command[0] << ": " << result.err;
}

class ExtractFolder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_reason_ = "making an account and running commands as it needs root";
            return;
        }
        if (access(SETPRIV, X_OK) != 0 || access(TIMEOUT, X_OK) != 0 ||
            access("/usr/sbin/useradd", X_OK) != 0) {
            skip_reason_ = "setpriv, timeout or useradd is missing (util-linux, coreutils, passwd)";
            return;
        }
        other_name = "mvxext" + std::to_string(getpid());
        Result made = run(Launch{"/usr/sbin/useradd",
                                 {"useradd", "--no-create-home", "--user-group", "--home-dir", "/nonexistent",
                                  "--shell", "/usr/sbin/nologin", other_name},
                                 ADMIN_ENV,
                                 std::nullopt});
        const passwd* entry = getpwnam(other_name.c_str());
        if (made.exit_code() != 0 || entry == nullptr) {
            setup_failure_ = "useradd " + other_name + " failed: " + made.err;
            if (made.exit_code() != 0) other_name.clear();
            return;
        }
        other_uid = entry->pw_uid;
        other_gid = entry->pw_gid;
    }

    static void TearDownTestSuite() {
        if (other_name.empty()) return;
        Result removed = run(Launch{"/usr/sbin/userdel", {"userdel", other_name}, ADMIN_ENV, std::nullopt});
        EXPECT_EQ(removed.exit_code(), 0) << "userdel " << other_name << ": " << removed.err;
        other_name.clear();
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_EQ(setup_failure_, "");
        root_ = fs::canonical(work_.path());
        // Shared like /tmp, so that the other user may make folders here.
        chmod(root_.c_str(), 01777);
        outside_ = root_ / "outside";
        fs::create_directory(outside_);
        chmod(outside_.c_str(), 0777);
    }

    // Packs the payload into root/app.run.
    fs::path packed(const Payload& payload, Packer packer = Packer::shipped) const {
        fs::path app = root_ / "app.run";
        EXPECT_TRUE(pack_raw(payload.bytes(), app, {}, packer));
        return app;
    }

    // The unpacking of app into `into` by tool, under the watchdog; `hooks`
    // adds the preloaded hook's variables.
    static Launch extraction(Tool tool, const fs::path& app, const fs::path& into,
                             const std::vector<std::string>& hooks = {}) {
        std::vector<std::string> argv = {"timeout", "--kill-after=10", WATCHDOG_SECONDS};
        std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
        if (tool == Tool::own) {
            argv.push_back(app.string());
            env.push_back(std::string(ENV_EXTRACT) + "=" + into.string());
        } else {
            argv.insert(argv.end(), {MOLVEX_PACK_PATH, "--extract", app.string(), into.string()});
        }
        env.insert(env.end(), hooks.begin(), hooks.end());
        return Launch{TIMEOUT, argv, env, std::nullopt};
    }

    inline static std::string skip_reason_, setup_failure_;

    TempDir work_;
    fs::path root_, outside_;
};

// ---------------------------------------------------------------------------
// Folders that are refused before anything is written. Each case makes the
// folder (the other user's part through as_other) and names what must stay
// empty; {F} stands for the folder as named to the tool.

struct FolderCase {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& folder)> make;
    // The reason in both tools' messages.
    const char* reason;
    // The folder as named to the tool, relative to root.
    std::string named = "folder";
    // What outside holds all along (the other user's link).
    std::vector<std::string> outside_holds = {};
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class FolderRefused : public ExtractFolder, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(FolderRefused, ByBothAndNothingIsWritten) {
    const FolderCase& c = GetParam();
    const fs::path app = packed(Payload().file("main", "#!/bin/sh\n", 0x01).file("lib/data", "data"));
    c.make(root_, root_ / "folder");
    const fs::path named = root_ / c.named;
    for (Tool tool : {Tool::own, Tool::packer}) {
        SCOPED_TRACE(tool_name(tool));
        Result result = run(extraction(tool, app, named));
        EXPECT_EQ(result.exit_code(), 1) << result.err;
        const std::string expected = tool == Tool::own
                                         ? printed(MSG_EXTRACT_FOLDER_UNUSABLE, {named.string(), c.reason})
                                         : "molvex-pack: cannot unpack into the directory '" +
                                               named.string() + "': " + c.reason + "\n";
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(list_directory(outside_), c.outside_holds);
        EXPECT_EQ(list_directory(root_ / "folder"), std::vector<std::string>{});
        EXPECT_EQ(list_directory(root_ / "own"), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderRefused,
    ::testing::Values(
        FolderCase{"AnotherUsersEmptyFolderOpenToAll",
                   [](const fs::path&, const fs::path& folder) {
                       as_other({"/bin/mkdir", "-m", "0777", folder.string()});
                   },
                   CACHE_REASON_FOREIGN_OWNER},
        FolderCase{"OwnFolderWritableByGroup",
                   [](const fs::path&, const fs::path& folder) {
                       fs::create_directory(folder);
                       chmod(folder.c_str(), 0770);
                   },
                   CACHE_REASON_WRITABLE},
        // Both links are the other user's, in a folder of theirs, pointing
        // at an empty private folder of the user's own and at an empty one
        // of theirs open to all.
        FolderCase{
            "LinkToAFolderOfTheUsersOwn",
            [](const fs::path& root, const fs::path&) {
                fs::create_directory(root / "own");
                chmod((root / "own").c_str(), 0700);
                as_other({"/bin/ln", "-s", (root / "own").string(), (root / "outside" / "link").string()});
            },
            CACHE_REASON_LINK,
            "outside/link",
            {"link"}},
        FolderCase{"LinkToAnotherUsersFolder",
                   [](const fs::path& root, const fs::path& folder) {
                       as_other({"/bin/mkdir", "-m", "0777", folder.string()});
                       as_other({"/bin/ln", "-s", folder.string(), (root / "outside" / "link").string()});
                   },
                   CACHE_REASON_LINK,
                   "outside/link",
                   {"link"}},
        // A trailing slash would have the open follow the link.
        FolderCase{
            "LinkNamedWithATrailingSlash",
            [](const fs::path& root, const fs::path&) {
                fs::create_directory(root / "own");
                chmod((root / "own").c_str(), 0700);
                as_other({"/bin/ln", "-s", (root / "own").string(), (root / "outside" / "link").string()});
            },
            CACHE_REASON_LINK,
            "outside/link/",
            {"link"}}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Something planted at an entry's name, or on its way, by the other user
// while the unpacking is held just before it opens that name. The folder
// is the user's own and new; to let the other user in, the test opens the
// folder to everybody while the unpacking is held, as only its owner (or
// root) could.

struct PlantCase {
    const char* name;
    Payload payload;
    // The name whose first open holds the unpacking.
    const char* held_at;
    // What the other user plants, below the folder and in outside.
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
    // The entry refused and the path named (relative to the folder), and
    // what stands there (a FOUND_* text).
    const char* entry;
    const char* at;
    const char* found;
};

void PrintTo(const PlantCase& c, std::ostream* out) { *out << c.name; }

class Planted : public ExtractFolder, public ::testing::WithParamInterface<PlantCase> {};

// A fifo that the test keeps open for reading and writing, so that neither
// the hook's open nor the test's blocks.
class Fifo {
public:
    explicit Fifo(fs::path path) : path_(std::move(path)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~Fifo() {
        if (fd_ >= 0) close(fd_);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const fs::path& path() const { return path_; }
    // A line arrived within the time (generous: a guard, not a measure).
    bool line_arrived() const {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 60'000) != 1) return false;
        char buffer[64];
        return read(fd_, buffer, sizeof buffer) > 0;
    }
    void send_line() const { EXPECT_EQ(write(fd_, "\n", 1), 1); }

private:
    fs::path path_;
    int fd_ = -1;
};

TEST_P(Planted, IsRefusedNeverOpenedOrFollowed) {
    const PlantCase& c = GetParam();
    // The unpacking by the launcher itself is held through a preloaded library.
    const fs::path app = packed(c.payload, Packer::injectable);
    for (Tool tool : {Tool::own, Tool::packer}) {
        SCOPED_TRACE(tool_name(tool));
        const fs::path folder = root_ / (tool == Tool::own ? "own" : "packer");
        const fs::path held = folder.string() + "-held", gate = folder.string() + "-gate";
        Fifo held_fifo(tool == Tool::own ? held : fs::path(gate.string() + ".held"));
        Fifo gate_fifo(gate);
        std::vector<std::string> hooks;
        if (tool == Tool::own) {
            add_fault(hooks, app, std::string("hold-open:") + c.held_at);
            hooks.insert(hooks.end(),
                         {"MOLVEX_FAULT_NOTIFY=" + held.string(), "MOLVEX_FAULT_GATE=" + gate.string()});
        } else {
            hooks = {std::string("LD_PRELOAD=") + MOLVEX_PACK_HOLD_LIBRARY,
                     std::string("MOLVEX_HOLD_SUFFIX=") + c.held_at, "MOLVEX_HOLD_GATE=" + gate.string(),
                     "ASAN_OPTIONS=verify_asan_link_order=0"};
        }
        Process unpacking(extraction(tool, app, folder, hooks));
        ASSERT_TRUE(held_fifo.line_arrived()) << "the unpacking was not held at " << c.held_at;
        chmod(folder.c_str(), 0777);
        c.plant(folder, outside_);
        gate_fifo.send_line();
        Result result = unpacking.wait();

        EXPECT_NE(result.exit_code(), WATCHDOG_FIRED) << "blocked until the watchdog ended it";
        EXPECT_EQ(result.exit_code(), 1) << result.err;
        const std::string expected =
            tool == Tool::own
                ? printed(MSG_ENTRY_MEETS_UNKNOWN, {c.entry, c.at, c.found, FOUND_NOT_MADE_HERE})
                : "molvex-pack: entry '" + std::string(c.entry) + "' cannot be unpacked: '" +
                      (folder / c.at).string() + "' is " + c.found + " " + FOUND_NOT_MADE_HERE + "\n";
        EXPECT_EQ(result.err, expected);
        EXPECT_EQ(list_directory(outside_), std::vector<std::string>{}) << "written outside the folder";
        fs::remove_all(folder);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Planted,
    ::testing::Values(
        PlantCase{"FifoAtAFilesName", Payload().file("main", "#!/bin/sh\n", 0x01).file("victim", "data"),
                  "victim",
                  [](const fs::path& folder, const fs::path&) {
                      as_other({"/usr/bin/mkfifo", "-m", "0666", (folder / "victim").string()});
                  },
                  "victim", "victim", FOUND_FIFO},
        PlantCase{
            "LinkAtAFilesName", Payload().file("main", "#!/bin/sh\n", 0x01).file("victim", "data"), "victim",
            [](const fs::path& folder, const fs::path& outside) {
                as_other({"/bin/ln", "-s", (outside / "victim").string(), (folder / "victim").string()});
            },
            "victim", "victim", FOUND_LINK},
        PlantCase{"LinkOnTheWay", Payload().file("main", "#!/bin/sh\n", 0x01).file("lib/data", "data"), "lib",
                  [](const fs::path& folder, const fs::path& outside) {
                      as_other({"/bin/ln", "-s", outside.string(), (folder / "lib").string()});
                  },
                  "lib/data", "lib", FOUND_LINK}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
