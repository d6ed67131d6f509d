// Temporary directories that other users share or that are odd in other
// ways, and main programs that leave trees the removal must still finish:
// a shared directory without the sticky bit is refused before anything is
// made, umasks that take the owner's bits still let a run make its folders
// and leave nothing, a crafted payload
// cannot write through its own link, and chains of folders far deeper than
// any stack or descriptor limit are removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "robustness_fixture.hpp"

namespace molvex::test {
namespace {

constexpr uid_t NOBODY = 65534;

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode;
}
constexpr const char* SETPRIV = "/usr/bin/setpriv";

// A directory every user may use, as /tmp is: mode 1777, or mode as given.
fs::path shared_directory(const TempDir& parent, const std::string& name, mode_t mode) {
    fs::path path = fs::canonical(parent.path()) / name;
    fs::create_directory(path);
    chmod(path.c_str(), mode);
    return path;
}

class HostileTmpdir : public ::testing::Test {
protected:
    // Reachable for the unprivileged user too.
    static void reachable_for_nobody(const PackedLauncher& launcher) {
        for (fs::path level = launcher.path.parent_path(); level != launcher.home.path().parent_path();
             level = level.parent_path()) {
            chmod(level.c_str(), 0755);
        }
    }

    static const PackedLauncher& probe_launcher() {
        static std::unique_ptr<PackedLauncher> packed = [] {
            auto launcher = pack_launcher(probe_payload().bytes());
            reachable_for_nobody(*launcher);
            return launcher;
        }();
        return *packed;
    }

    // The launch of the probe launcher below tmpdir, through a shell that
    // first runs setup (a umask, a ulimit), as the unprivileged user when
    // as_nobody.
    Launch launch(const fs::path& tmpdir, const std::string& mode, const std::string& setup, bool as_nobody,
                  std::vector<std::string> extra_env = {}) const {
        return launch(probe_launcher(), tmpdir, mode, setup, as_nobody, std::move(extra_env));
    }
    Launch launch(const PackedLauncher& launcher, const fs::path& tmpdir, const std::string& mode,
                  const std::string& setup, bool as_nobody, std::vector<std::string> extra_env = {}) const {
        Launch l{"/bin/sh", {}, probe_environment(tmpdir, report_dir_ / "report", mode), std::nullopt};
        for (std::string& e : extra_env) l.env.push_back(std::move(e));
        std::vector<std::string> shell = {"sh", "-c", setup + "; exec \"$0\"", launcher.path.string()};
        if (as_nobody) {
            l.executable = SETPRIV;
            l.argv = {"setpriv", "--reuid=" + std::to_string(NOBODY), "--regid=" + std::to_string(NOBODY),
                      "--clear-groups"};
            l.argv.insert(l.argv.end(), shell.begin(), shell.end());
        } else {
            l.argv = shell;
        }
        return l;
    }

    void SetUp() override {
        if (access(SETPRIV, X_OK) != 0) GTEST_SKIP() << SETPRIV << " is missing (util-linux)";
        if (geteuid() != 0) GTEST_SKIP() << "another user's runs need root to start them";
        ASSERT_TRUE(probe_launcher().packed);
    }

    TempDir scratch_;
    // Reachable for the unprivileged user, like /tmp's parent.
    bool reachable_ = chmod(scratch_.path().c_str(), 0755) == 0;
    fs::path report_dir_ = shared_directory(scratch_, "reports", 01777);
};

// A directory that others may write, without the sticky bit: another user
// could rename the extraction directory away and put a prepared one in its
// place. Refused before anything is made in it; with the sticky bit the
// same directory serves.
TEST_F(HostileTmpdir, SharedDirectoryNeedsTheStickyBit) {
    fs::path open_to_all = shared_directory(scratch_, "open", 0777);
    Launch refused_start = launch(open_to_all, "exit:0", "true", true);
    without_fallback_places(refused_start.env);
    Process refused(refused_start);
    Result result = refused.wait();
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
    char reason[1024];
    std::snprintf(reason, sizeof reason, TRUST_REASON_SHARED_WRITABLE, open_to_all.c_str(), 0777u);
    EXPECT_EQ(result.err, no_place_message(place_refusal(PLACE_TEMPORARY_DIRECTORY, open_to_all,
                                                         format_message(PLACE_REASON_UNTRUSTED, reason))));
    EXPECT_EQ(list_directory(open_to_all), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(report_dir_ / "report")) << "the main program was started";

    fs::path sticky = shared_directory(scratch_, "sticky", 01777);
    Result accepted = run(launch(sticky, "exit:5", "true", true));
    EXPECT_EQ(accepted.exit_code(), 5) << accepted.err;
    EXPECT_EQ(list_directory(sticky), std::vector<std::string>{});
}

// Umasks that take the owner's bits from what the run makes (0277, 0222
// and 0200 the write bit, which every folder needs for what goes into it;
// 0400 the read bit; 0500 and 0777 more): every folder the run makes still
// has the owner's read, write and search bits, so the run works in both
// modes, while files keep 0666 less the umask, and an executable entry the
// execute bits of payload_format.hpp (written out here). A per-run start
// leaves nothing; in reuse mode the entry that the first start made is
// checked and started from by the second.
struct UmaskCase {
    const char* name;
    const char* umask;
    mode_t file_mode;
    mode_t executable_mode;
};

void PrintTo(const UmaskCase& c, std::ostream* os) { *os << c.name; }

class OwnerBitsMasked : public HostileTmpdir, public ::testing::WithParamInterface<UmaskCase> {
protected:
    static const PackedLauncher& tree_launcher(bool reuse) {
        static std::unique_ptr<PackedLauncher> packed[2];
        std::unique_ptr<PackedLauncher>& launcher = packed[reuse ? 1 : 0];
        if (!launcher) {
            launcher = std::make_unique<PackedLauncher>();
            launcher->path = fs::canonical(launcher->home.path()) / "launcher";
            std::vector<std::string> options;
            if (reuse) options = {"--cache", "--cache-dir", (launcher->home.path() / "cache").string()};
            launcher->packed = pack_raw(payload().bytes(), launcher->path, options);
            reachable_for_nobody(*launcher);
            if (reuse) {
                fs::create_directory(launcher->home.path() / "cache");
                chmod((launcher->home.path() / "cache").c_str(), 0700);
                EXPECT_EQ(chown((launcher->home.path() / "cache").c_str(), NOBODY, NOBODY), 0);
            }
        }
        return *launcher;
    }

    static Payload payload() {
        return probe_payload()
            .file("lib/data", "data")
            .file("lib/tools/tool", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE)
            .link("lib/tools/link", "tool");
    }

    // The modes of the unpacked tree below directory.
    void expect_modes(const fs::path& directory) const {
        const UmaskCase& c = GetParam();
        for (const char* folder : {"", "lib", "lib/tools"}) {
            EXPECT_EQ(mode_of(directory / folder), S_IFDIR | 0700) << "folder '" << folder << "'";
        }
        EXPECT_EQ(mode_of(directory / "lib/data"), S_IFREG | c.file_mode);
        EXPECT_EQ(mode_of(directory / "probe"), S_IFREG | c.executable_mode);
        EXPECT_EQ(mode_of(directory / "lib/tools/tool"), S_IFREG | c.executable_mode);
        EXPECT_TRUE(fs::is_symlink(directory / "lib/tools/link"));
    }
};

TEST_P(OwnerBitsMasked, PerRunStartWorksAndLeavesNothing) {
    fs::path tmpdir = shared_directory(scratch_, "tmp", 01777);
    const PackedLauncher& launcher = tree_launcher(false);
    ASSERT_TRUE(launcher.packed);
    HeldProbe held =
        hold_probe(launch(launcher, tmpdir, "wait:3", std::string("umask ") + GetParam().umask, true),
                   report_dir_ / "report");
    ASSERT_TRUE(held.ready) << held.process->wait().err;
    EXPECT_EQ(held.directory.parent_path(), tmpdir);
    expect_modes(held.directory);
    Result stopped = held.stop();
    EXPECT_EQ(stopped.exit_code(), 3) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
}

// kill -9 while the main program runs: the next start's sweep removes the
// folder that the umask would have left without the owner's bits.
TEST_P(OwnerBitsMasked, KilledRunsFolderIsSweptByTheNextStart) {
    fs::path tmpdir = shared_directory(scratch_, "tmp", 01777);
    const PackedLauncher& launcher = tree_launcher(false);
    ASSERT_TRUE(launcher.packed);
    const std::string setup = std::string("umask ") + GetParam().umask;
    HeldProbe held = hold_probe(launch(launcher, tmpdir, "wait", setup, true), report_dir_ / "report");
    ASSERT_TRUE(held.ready) << held.process->wait().err;
    const pid_t probe = held.probe.release();
    held.process->signal(SIGKILL);
    EXPECT_EQ(held.process->wait().term_signal(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_exists(probe); }))
        << "the main program outlived its launcher";
    ASSERT_EQ(list_directory(tmpdir).size(), 1u);

    Result next = run(launch(launcher, tmpdir, "exit:0", setup, true));
    EXPECT_EQ(next.exit_code(), 0) << next.err;
    EXPECT_TRUE(eventually([&] { return list_directory(tmpdir).empty(); }))
        << "left: " << testing::PrintToString(list_directory(tmpdir));
}

TEST_P(OwnerBitsMasked, ReuseStartMakesAnEntryThatTheNextStartRunsFrom) {
    fs::path tmpdir = shared_directory(scratch_, "tmp", 01777);
    const PackedLauncher& launcher = tree_launcher(true);
    ASSERT_TRUE(launcher.packed);
    const fs::path cache = launcher.home.path() / "cache";
    for (const std::string& name : list_directory(cache)) fs::remove_all(cache / name);
    const std::string setup = std::string("umask ") + GetParam().umask;
    fs::path entry;
    ino_t first_entry = 0;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "the second start");
        fs::remove(report_dir_ / "report");
        Result result = run(launch(launcher, tmpdir, "exit:4", setup, true));
        EXPECT_EQ(result.exit_code(), 4) << result.err;
        EXPECT_EQ(result.err, "");
        Report report = read_report(report_dir_ / "report");
        fs::path directory = fs::path(report.fields["exe"]).parent_path();
        EXPECT_EQ(directory.parent_path(), cache) << "not started from the cache";
        if (start == 0) entry = directory;
        EXPECT_EQ(directory, entry);
        expect_modes(entry);
        // A check that failed would have put a new entry in its place.
        struct stat status {};
        ASSERT_EQ(stat(entry.c_str(), &status), 0);
        if (start == 0) first_entry = status.st_ino;
        EXPECT_EQ(status.st_ino, first_entry) << "the entry was made again";
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, OwnerBitsMasked,
                         ::testing::Values(UmaskCase{"no_write_for_anyone", "0277", 0400, 0500},
                                           UmaskCase{"no_write", "0222", 0444, 0555},
                                           UmaskCase{"no_owner_write", "0200", 0466, 0577},
                                           UmaskCase{"no_read", "0400", 0266, 0377},
                                           UmaskCase{"no_read_no_search", "0500", 0266, 0377},
                                           UmaskCase{"nothing", "0777", 0, 0100}),
                         [](const ::testing::TestParamInfo<UmaskCase>& info) {
                             return std::string(info.param.name);
                         });

// A main program that leaves a chain of folders far deeper than the stack
// of a recursive walk or the descriptors a walk with one per level could
// hold: it is removed, and the program's exit code comes back.
struct ChainCase {
    const char* name;
    const char* levels;
    const char* setup;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class DeepChain : public HostileTmpdir, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(DeepChain, IsRemoved) {
    // On a tmpfs: a disk mounted with discard may spend milliseconds on
    // every rmdir.
    TmpfsMount memory(0, "mode=0700");
    if (!memory.mounted()) GTEST_SKIP() << memory.why_not();
    const fs::path& tmpdir = memory.path();
    Result result = run(
        launch(tmpdir, "exit:7", GetParam().setup, false, {std::string("PROBE_CHAIN=") + GetParam().levels}));
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, DeepChain,
    ::testing::Values(ChainCase{"hundred_thousand_levels", "100000", "true"},
                      ChainCase{"two_thousand_levels_with_16_descriptors", "2000", "ulimit -n 16"}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A crafted payload that makes a link to a folder outside and then writes
// through it, or makes a link to a file outside and then writes the link's
// name: refused, nothing written outside, nothing left.
TEST_F(HostileTmpdir, OwnLinksAreNeverWrittenThrough) {
    fs::path outside = shared_directory(scratch_, "outside", 0700);
    write_file(outside / "file", "untouched");
    struct Case {
        Payload payload;
        std::string expected;
    };
    const std::string dir = "{DIR}";
    std::vector<Case> cases;
    cases.push_back({probe_payload().link("l", outside.string()).file("l/planted", "evil"),
                     format_message(MSG_ENTRY_THROUGH_LINK, "l/planted", dir + "/l")});
    cases.push_back({probe_payload().link("sub/l", outside.string()).file("sub/l/deeper/planted", "evil"),
                     format_message(MSG_ENTRY_THROUGH_LINK, "sub/l/deeper/planted", dir + "/sub/l")});
    cases.push_back({probe_payload().link("f", (outside / "file").string()).file("f", "evil"),
                     format_message(MSG_ENTRY_THROUGH_LINK, "f", dir + "/f")});
    fs::path tmpdir = shared_directory(scratch_, "tmp", 0700);
    for (const Case& c : cases) {
        auto launcher = pack_launcher(c.payload.bytes());
        ASSERT_TRUE(launcher->packed);
        Process process({launcher->path,
                         {"launcher"},
                         probe_environment(tmpdir, report_dir_ / "report", "exit:0"),
                         std::nullopt});
        Result result = process.wait();
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        EXPECT_TRUE(matches_with_directory(result.err, c.expected, tmpdir, process.pid())) << result.err;
        EXPECT_EQ(list_directory(outside), std::vector<std::string>{"file"});
        EXPECT_EQ(read_file(outside / "file"), "untouched");
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    }
}

// A process of the same user renames the fresh extraction directory away
// and puts a prepared one at its path, with a program of its own where the
// main program goes, at varied moments after the directory appears. The
// launcher may fail, but it never writes into the prepared directory, and
// the prepared program can run only when the swap falls between the
// child's check of the folder and the exec (the exec goes by path, see
// README); how often that happened is printed with the other outcomes.
TEST_F(HostileTmpdir, SwappedExtractionDirectoryIsNeverWrittenInto) {
    constexpr int ATTEMPTS = 300;
    fs::path marker = report_dir_ / "attacker-ran";
    const std::string script = "#!/bin/sh\necho ran > " + marker.string() + "\n";
    // On a tmpfs, where a round is quick (see DeepChain).
    TmpfsMount memory(0, "mode=0700");
    if (!memory.mounted()) GTEST_SKIP() << memory.why_not();
    int ran = 0, refused = 0, other_ran = 0;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const fs::path tmpdir = memory.path() / std::to_string(attempt);
        fs::create_directory(tmpdir);
        int watch_fd = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch_fd, 0);
        ASSERT_GE(inotify_add_watch(watch_fd, tmpdir.c_str(), IN_CREATE), 0);
        pid_t racer = fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            alignas(inotify_event) char buffer[4096];
            if (read(watch_fd, buffer, sizeof buffer) <= 0) _exit(1);
            const auto* event = reinterpret_cast<const inotify_event*>(buffer);
            const fs::path fresh = tmpdir / event->name;
            // Varied moments: from at once to a few hundred microseconds on.
            for (int spin = 0; spin < (attempt * 7919) % 200000; ++spin) asm volatile("" ::: "memory");
            if (rename(fresh.c_str(), (tmpdir / "moved").c_str()) != 0) _exit(2);
            mkdir(fresh.c_str(), 0700);
            int fd = open((fresh / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
            if (fd >= 0) {
                if (write(fd, script.data(), script.size()) < 0) _exit(3);
                close(fd);
            }
            _exit(0);
        }
        close(watch_fd);
        fs::path report = report_dir_ / "report";
        fs::remove(report);
        Result result = run(
            {probe_launcher().path, {"launcher"}, probe_environment(tmpdir, report, "exit:0"), std::nullopt});
        int racer_status = 0;
        waitpid(racer, &racer_status, 0);
        if (fs::exists(marker)) {
            // The prepared program ran instead of the main program.
            ++other_ran;
            EXPECT_FALSE(fs::exists(report)) << "attempt " << attempt;
            fs::remove(marker);
        } else if (result.exit_code() == 0) {
            ++ran;
            EXPECT_TRUE(fs::exists(report)) << "attempt " << attempt;
        } else {
            ++refused;
            EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << result.err;
        }
        // The prepared directory holds what its maker put there, nothing more.
        for (const std::string& name : list_directory(tmpdir)) {
            if (name == "moved") continue;
            EXPECT_EQ(list_directory(tmpdir / name), std::vector<std::string>{"probe"})
                << "attempt " << attempt;
            EXPECT_EQ(read_file(tmpdir / name / "probe"), script);
        }
        fs::remove_all(tmpdir);
    }
    std::printf(
        "swap race: %d attempts: main program ran %d times, refused %d times, "
        "the prepared program ran %d times\n",
        ATTEMPTS, ran, refused, other_ran);
    // The window between the check and the exec is a few microseconds of
    // the run; most swaps must be caught.
    EXPECT_LT(other_ran, ATTEMPTS / 20);
}

}  // namespace
}  // namespace molvex::test
