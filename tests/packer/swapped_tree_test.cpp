// What molvex-pack reads when its input changes under it.
//
// Root packs a tree one of whose folders another user may write. That user
// swaps a folder of the tree for a symbolic link to a folder of secrets
// while molvex-pack is held (pack_hold.c) at a chosen open: whatever the
// moment, the pack is refused with status 2, leaves no output and no
// temporary file, and no byte of a secret lands anywhere. The other user is
// a real account, made for these tests and removed after them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pack_fixture.hpp"

namespace molvex::test {
namespace {

constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* USERADD = "/usr/sbin/useradd";
constexpr const char* USERDEL = "/usr/sbin/userdel";
const std::vector<std::string> SYSTEM_PATH = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The decoy and the secret have the same size, so that a check of sizes
// alone would take the one for the other.
const std::string DECOY = "decoy decoy decoy decoy decoy decoy!";
const std::string SECRET = "root:$y$j9T$SECRET-HASH-NOT-TO-LEAK:";

// Holds molvex-pack at the `at`-th open of a path ending in `suffix`; the
// other user then swaps tree/data/sub for a link to the secrets.
struct Moment {
    const char* label;
    std::string suffix;
    int at;
    std::vector<std::string> options;
    // The path that the message names, below the tree, and what it was.
    std::string changed;
    std::string seen;
};

void PrintTo(const Moment& c, std::ostream* os) { *os << c.label; }

class SwappedByAnotherUser : public testing::TestWithParam<Moment> {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_reason_ = "making an account and running a process as it needs root";
            return;
        }
        for (const char* tool : {SETPRIV, USERADD, USERDEL}) {
            if (::access(tool, X_OK) != 0) {
                skip_reason_ = std::string(tool) + " is missing (util-linux, passwd)";
                return;
            }
        }
        // Unique on this machine for as long as this process lives.
        const std::string name = "mvxswap" + std::to_string(::getpid());
        Result made = run(Launch{USERADD,
                                 {"useradd", "--no-create-home", "--user-group", "--home-dir", "/nonexistent",
                                  "--shell", "/usr/sbin/nologin", name},
                                 SYSTEM_PATH,
                                 std::nullopt});
        const passwd* entry = ::getpwnam(name.c_str());
        if (made.exit_code() != 0 || entry == nullptr) {
            setup_failure_ = "useradd " + name + " failed: " + made.err;
            return;
        }
        account_ = name;
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }

    static void TearDownTestSuite() {
        if (account_.empty()) return;
        Result removed = run(Launch{USERDEL, {"userdel", account_}, SYSTEM_PATH, std::nullopt});
        EXPECT_EQ(removed.exit_code(), 0) << "userdel " << account_ << ": " << removed.err;
        account_.clear();
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_EQ(setup_failure_, "");
        scratch_ = fs::canonical(scratch_dir_.path());
        ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);
    }

    // Runs the shell command `script` as the other user.
    static void as_other_user(const std::string& script) {
        Result done =
            run(Launch{SETPRIV,
                       {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                        "--clear-groups", "/bin/sh", "-c", script},
                       SYSTEM_PATH,
                       std::nullopt});
        ASSERT_EQ(done.exit_code(), 0) << script << ": " << done.err;
    }

    inline static std::string skip_reason_, setup_failure_, account_;
    inline static uid_t uid_ = 0;
    inline static gid_t gid_ = 0;

    TempDir scratch_dir_;
    fs::path scratch_;
};

// Every file below `dir` that holds `text`.
std::vector<fs::path> files_holding(const fs::path& dir, const std::string& text) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            read_file(entry.path()).find(text) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

TEST_P(SwappedByAnotherUser, IsRefusedWithNoOutputAndNoSecretByteAnywhere) {
    const Moment& c = GetParam();
    const fs::path tree = scratch_ / "tree", out = scratch_ / "out", secrets = scratch_ / "secrets";
    make_file(tree / "app", "#!/bin/sh\n", EXECUTABLE);
    make_file(secrets / "shadow", SECRET);
    ASSERT_EQ(::chmod(secrets.c_str(), 0700), 0);
    fs::create_directories(out);
    // data is the other user's; what it holds, that user made.
    fs::create_directories(tree / "data");
    ASSERT_EQ(::chown((tree / "data").c_str(), uid_, gid_), 0);
    const std::string data = (tree / "data").string();
    as_other_user("mkdir " + data + "/sub && printf '" + DECOY + "' > " + data +
                  "/sub/shadow && printf a > " + data + "/a");

    TempDir tmpdir, gates;
    Gate gate(gates.path() / "gate");
    PackRun packing{c.options};
    packing.args.insert(packing.args.end(), {tree.string(), "-o", (out / "app.run").string()});
    Process packer(held_pack_launch(packing, tmpdir.path(), gate, c.suffix, c.at));
    ASSERT_TRUE(gate.wait_held());
    as_other_user("mv " + data + "/sub " + data + "/old && ln -s " + secrets.string() + " " + data + "/sub");
    gate.open_it();
    Result result = packer.wait();

    EXPECT_EQ(result.exit_code(), 2) << result.err;
    EXPECT_EQ(result.err, "molvex-pack: '" + (tree / c.changed).string() +
                              "' changed while it was being packed (" + c.seen + ")\n");
    EXPECT_EQ(list_directory(out), std::vector<std::string>{});
    EXPECT_EQ(list_directory(tmpdir.path()), std::vector<std::string>{});
    EXPECT_EQ(files_holding(scratch_, SECRET), std::vector<fs::path>{secrets / "shadow"});
    EXPECT_EQ(files_holding(tmpdir.path(), SECRET), std::vector<fs::path>{});
}

const std::string DECOY_SIZE = "it had " + std::to_string(DECOY.size()) + " bytes";

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedByAnotherUser,
    testing::Values(
        // The third open of the main program is the copy's, after the scan
        // and the check of its first bytes.
        Moment{"WhileTheMainProgramIsCopied", "/tree/app", 3, {}, "data/sub/shadow", DECOY_SIZE},
        Moment{"WhileTheMainProgramIsCopiedForCompression",
               "/tree/app",
               3,
               {"--compress"},
               "data/sub/shadow",
               DECOY_SIZE},
        // data is open then, and sub is reached from it.
        Moment{"WhileAFileBesideTheFolderIsCopied", "/data/a", 2, {}, "data/sub/shadow", DECOY_SIZE},
        // The scan goes on in the folder it opened; the copy finds the link.
        Moment{"WhileTheScanIsInsideTheFolder", "/data/sub/shadow", 1, {}, "data/sub/shadow", DECOY_SIZE},
        // Between the scan's look at sub and its open.
        Moment{"WhileTheScanOpensTheFolder", "/data/sub", 1, {}, "data/sub", "it was a directory"}),
    [](const testing::TestParamInfo<Moment>& info) { return std::string(info.param.label); });

// --extract reads its input through the one descriptor it opened: a file
// renamed over the input's path while it unpacks does not mix in.
TEST(ExtractWhileTheInputIsReplaced, UnpacksTheFileItOpened) {
    TempDir work, tmpdir, gates;
    const fs::path input = work.path() / "in.run", other = work.path() / "other.run",
                   into = work.path() / "x";
    make_file(work.path() / "first/app", "#!/bin/sh\n", EXECUTABLE);
    make_file(work.path() / "first/data", "first data");
    make_file(work.path() / "second/app", "#!/bin/sh\n", EXECUTABLE);
    make_file(work.path() / "second/data", "other data");
    ASSERT_EQ(pack({(work.path() / "first").string(), "-o", input.string()}).exit_code(), 0);
    ASSERT_EQ(pack({(work.path() / "second").string(), "-o", other.string()}).exit_code(), 0);

    Gate gate(gates.path() / "gate");
    Process extracting(
        held_pack_launch({{"--extract", input.string(), into.string()}}, tmpdir.path(), gate, "/x/app", 1));
    ASSERT_TRUE(gate.wait_held());
    fs::rename(other, input);
    gate.open_it();
    Result result = extracting.wait();

    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(read_file(into / "data"), "first data");
}

}  // namespace
}  // namespace molvex::test
