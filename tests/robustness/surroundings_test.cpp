// Temporary directories that fail a launcher in ways only a real file
// system shows: one with too little room for the payload, one that cannot
// be written at all, and one whose files may not be executed. Each is found
// out before anything is written: with no other place to go to, the run
// ends with its one message, which names the directory and why, and exit
// code 2, the main program does not start, and nothing stays behind. And file systems that a killed run's
// folder fills: the next start sweeps it before it gives up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "robustness_fixture.hpp"
#include "size_text.hpp"

namespace molvex::test {
namespace {

class Surroundings : public ::testing::Test {
protected:
    static const PackedLauncher& probe_launcher() {
        static std::unique_ptr<PackedLauncher> packed = pack_launcher(probe_payload().bytes());
        return *packed;
    }

    // Runs a launcher that must fail below tmpdir, with no other place to
    // unpack, naming tmpdir and the reason.
    void expect_failed_run(const PackedLauncher& launcher, const fs::path& tmpdir,
                           const std::string& reason) {
        ASSERT_TRUE(launcher.packed);
        std::vector<std::string> env = probe_environment(tmpdir, report_, "exit:0");
        without_fallback_places(env);
        const std::string expected_err =
            no_place_message(place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir, reason));
        Process process({launcher.path, {"launcher"}, env, std::nullopt});
        Result result = process.wait();
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << "ended by signal " << result.term_signal();
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(matches_with_directory(result.err, expected_err, tmpdir, process.pid()))
            << "stderr: " << result.err << "expected: " << expected_err;
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    }

    TempDir scratch_;
    fs::path report_ = scratch_.path() / "report";
};

// Less room than the payload takes: both figures are named, and nothing
// is written.
TEST_F(Surroundings, TooSmallTemporaryDirectoryIsRefusedWithBothFigures) {
    const std::size_t probe_size = probe_binary().size();
    constexpr std::size_t KIB = 1024;
    const std::size_t probe_blocks = (probe_size + 4 * KIB - 1) / (4 * KIB) * (4 * KIB);
    TmpfsMount disk(0, "size=" + std::to_string(probe_blocks + 512 * KIB) + ",mode=1777");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string payload = probe_payload().file("data/big", std::string(KIB * KIB, 'x')).bytes();
    auto launcher = pack_launcher(payload);
    struct statvfs file_system;
    ASSERT_EQ(statvfs(disk.path().c_str(), &file_system), 0);
    char available[SIZE_TEXT_CAPACITY], needed[SIZE_TEXT_CAPACITY];
    size_text(available, static_cast<std::uint64_t>(file_system.f_bfree) * file_system.f_frsize);
    size_text(needed, payload.size());
    expect_failed_run(*launcher, disk.path(), format_message(PLACE_REASON_TOO_SMALL, available, needed));
}

TEST_F(Surroundings, ReadOnlyTemporaryDirectoryIsRefused) {
    TmpfsMount read_only(MS_RDONLY, "mode=1777");
    if (!read_only.mounted()) GTEST_SKIP() << read_only.why_not();
    expect_failed_run(probe_launcher(), read_only.path(),
                      format_message(PLACE_REASON_READ_ONLY, std::strerror(EROFS)));
}

TEST_F(Surroundings, NoexecTemporaryDirectoryIsRefused) {
    TmpfsMount noexec(MS_NOEXEC, "mode=1777");
    if (!noexec.mounted()) GTEST_SKIP() << noexec.why_not();
    expect_failed_run(probe_launcher(), noexec.path(), PLACE_REASON_NOEXEC);
}

// A run killed by kill -9 leaves its folder, which on a small file system
// may take the room that the next start needs; that start would then never
// get as far as its main program, after which the sweep runs. Each case
// makes a tmpfs that one unpacked copy of its payload fits, but not two,
// and runs out in its own way: the room check before unpacking, a write
// (each small file takes a page), or the inodes. The folder of a run that
// is gone is swept before the start gives up: the start runs and leaves
// nothing. A live run's folder stays: the start is refused as before
// (per-run), or does without the cache (reuse mode, whose cache root the
// folders are in).
constexpr std::size_t KIB = 1024;
constexpr std::size_t PAGE = 4 * KIB;

std::size_t in_pages(std::size_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

struct FullCase {
    const char* name;
    std::function<Payload()> payload;
    // The tmpfs's options, from the payload's size.
    std::function<std::string(std::size_t payload_size)> options;
    // What a per-run start that finds no room says ({DIR}: its extraction
    // directory).
    std::function<std::string(const fs::path& tmpdir, std::size_t payload_size)> refusal;
    // Whether a first start in reuse mode then does without the cache: it
    // does where it finds no room before it unpacks, while a write that
    // fails during the unpacking ends it as it ends a per-run start.
    bool reuse_falls_back;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

constexpr int SMALL_FILES = 64;

const FullCase FULL_CASES[] = {
    {"room_check", [] { return probe_payload().file("data/big", std::string(KIB * KIB, 'x')); },
     [](std::size_t) {
         return "size=" + std::to_string(in_pages(probe_binary().size()) + KIB * KIB + 512 * KIB);
     },
     [](const fs::path& tmpdir, std::size_t payload_size) {
         struct statvfs file_system {};
         statvfs(tmpdir.c_str(), &file_system);
         char available[SIZE_TEXT_CAPACITY], needed[SIZE_TEXT_CAPACITY];
         size_text(available, static_cast<std::uint64_t>(file_system.f_bfree) * file_system.f_frsize);
         size_text(needed, payload_size);
         return no_place_message(place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                               format_message(PLACE_REASON_TOO_SMALL, available, needed)));
     },
     true},
    // Room for the payload's size beside the leftover, so the check passes,
    // but not for the pages its small files take.
    {"writes",
     [] {
         Payload payload = probe_payload();
         for (int i = 0; i < SMALL_FILES; ++i) payload.file("data/" + std::to_string(i), "x");
         return payload;
     },
     [](std::size_t payload_size) {
         return "size=" + std::to_string(in_pages(probe_binary().size()) + SMALL_FILES * PAGE +
                                         in_pages(payload_size) + 16 * PAGE);
     },
     [](const fs::path&, std::size_t) {
         return std::string(LABEL_UNPACK_FAILED) + ": " + std::strerror(ENOSPC) + "\n";
     },
     false},
    // The root, one copy (its folder, the probe, data/ and data/file) and
    // one inode more: the next start's folder takes it, its probe finds none
    // (in reuse mode the lock file takes it, and the folder finds none).
    {"inodes", [] { return probe_payload().file("data/file", "x"); },
     [](std::size_t) { return std::string("nr_inodes=6"); },
     [](const fs::path&, std::size_t) {
         return format_message(MSG_OPEN_FAILED, "{DIR}/probe", std::strerror(ENOSPC));
     },
     true},
};

class FilledByALeftover : public ::testing::TestWithParam<std::tuple<FullCase, bool>> {
protected:
    void SetUp() override {
        if (!disk_.mounted()) GTEST_SKIP() << disk_.why_not();
        fs::create_directory(tmpdir_);
        ASSERT_TRUE(pack_raw(payload_, per_run_));
        if (reuse()) {
            ASSERT_TRUE(pack_raw(payload_, reuse_, {"--cache", "--cache-dir", disk_.path().string()}));
        }
    }

    const FullCase& full() const { return std::get<0>(GetParam()); }
    bool reuse() const { return std::get<1>(GetParam()); }

    // The start under test: per-run below the tmpfs, or in reuse mode with
    // its cache root there (and TMPDIR elsewhere); no other place to
    // unpack to.
    Launch start() const {
        Launch launch{
            per_run_, {"launcher"}, probe_environment(disk_.path(), report_, "exit:0"), std::nullopt};
        if (reuse())
            launch = {reuse_, {"launcher"}, probe_environment(tmpdir_, report_, "exit:0"), std::nullopt};
        without_fallback_places(launch.env);
        return launch;
    }

    // A per-run start below the tmpfs, held while its main program runs:
    // its folder is the leftover (also in the cache root: a killed first
    // run leaves a folder of the same kind there).
    HeldProbe hold_leftover() const {
        return hold_probe(
            {per_run_, {"launcher"}, probe_environment(disk_.path(), held_report_, "wait"), std::nullopt},
            held_report_);
    }

    TempDir scratch_;
    fs::path root_ = fs::canonical(scratch_.path());
    std::string payload_ = full().payload().bytes();
    TmpfsMount disk_{0, full().options(payload_.size()) + ",mode=0700"};
    fs::path tmpdir_ = root_ / "tmp";
    fs::path per_run_ = root_ / "per-run";
    fs::path reuse_ = root_ / "reuse";
    fs::path report_ = root_ / "report";
    fs::path held_report_ = root_ / "held-report";
};

TEST_P(FilledByALeftover, AbandonedFolderIsSweptAndTheStartRuns) {
    HeldProbe held = hold_leftover();
    ASSERT_TRUE(held.ready);
    const pid_t probe = held.probe.release();
    held.process->signal(SIGKILL);
    EXPECT_EQ(held.process->wait().term_signal(), SIGKILL);
    // Its main program goes with it, and with it the last user of its files.
    ASSERT_TRUE(eventually([&] { return !process_exists(probe); }))
        << "the main program outlived its launcher";
    ASSERT_EQ(list_directory(disk_.path()).size(), 1u);

    Result result = run(start());
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    fs::path started_in = fs::path(read_report(report_).fields["exe"]).parent_path();
    EXPECT_EQ(started_in.parent_path(), disk_.path())
        << "not started from the file system the leftover filled";
    std::vector<std::string> left = list_directory(disk_.path());
    if (reuse()) {
        // The entry and its lock file, nothing else.
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(std::count(left.begin(), left.end(), started_in.filename().string()), 1);
        EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
    } else {
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

TEST_P(FilledByALeftover, LiveRunsFolderStays) {
    HeldProbe held = hold_leftover();
    ASSERT_TRUE(held.ready);
    const std::vector<std::string> live = list_directory(disk_.path());
    ASSERT_EQ(live.size(), 1u);

    Process second(start());
    Result result = second.wait();
    if (reuse() && full().reuse_falls_back) {
        // The cache has no room: this start runs as a per-run one.
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(fs::path(read_report(report_).fields["exe"]).parent_path().parent_path(), tmpdir_);
        EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
    } else {
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        const std::string refusal = full().refusal(disk_.path(), payload_.size());
        EXPECT_TRUE(matches_with_directory(result.err, refusal, disk_.path(), second.pid()))
            << "stderr: " << result.err << "expected: " << refusal;
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
    }
    // In reuse mode, beside it, the lock file of the entry that found no room.
    auto without_lock_file = [](std::vector<std::string> names) {
        std::erase_if(names, [](const std::string& name) { return name.ends_with(".lock"); });
        return names;
    };
    EXPECT_EQ(without_lock_file(list_directory(disk_.path())), live);
    EXPECT_TRUE(fs::exists(held.directory / "probe")) << "the live run's folder was emptied";
    Result stopped = held.stop();
    EXPECT_EQ(stopped.exit_code(), 0) << stopped.err;
    EXPECT_EQ(without_lock_file(list_directory(disk_.path())), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Launcher, FilledByALeftover,
                         ::testing::Combine(::testing::ValuesIn(FULL_CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FullCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_reuse" : "_per_run");
                         });

}  // namespace
}  // namespace molvex::test
