// What a run that is killed outright (kill -9, the OOM killer, a crash)
// leaves, and how the next run cleans it up: the main program does not
// outlive its launcher, and a later run of any packed program in the same
// TMPDIR sweeps the abandoned extraction directory, and only such
// directories: never one whose lock is held or whose process is alive,
// never another user's, a link or a file of the same form. The sweep runs
// in a process of its own after the run's main program started, so tests
// wait for its effect with a generous timeout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "payload_format.hpp"
#include "probe_run.hpp"

namespace molvex::test {
namespace {

using namespace std::chrono_literals;

// A process id that is not in use: a child's, once it has been reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string extraction_name(pid_t pid, const std::string& random = "AbC-_0123xy") {
    return "onefile_" + std::to_string(pid) + "_123456_" + random;
}

class Abandoned : public ProbeRunTest {
protected:
    // One ordinary run of the probe launcher in the same TMPDIR.
    void ordinary_run() {
        Result result = run(launch("exit:0"));
        EXPECT_EQ(result.exit_code(), 0) << result.err;
    }
    bool tmpdir_empty() const { return list_directory(tmpdir_.path()).empty(); }
};

// kill -9 of the launcher: the main program goes with it; the directory
// stays until a later run, then it goes too.
TEST_F(Abandoned, KilledLauncherTakesItsProgramAlongAndTheNextRunSweeps) {
    pid_t probe = 0;
    auto launcher = start_ready(launch("wait"), &probe);
    ASSERT_NE(probe, 0) << "the main program did not start";
    remember_probe(probe);
    std::vector<std::string> left = list_directory(tmpdir_.path());
    ASSERT_EQ(left.size(), 1u);

    launcher->signal(SIGKILL);
    Result killed = launcher->wait();
    EXPECT_EQ(killed.term_signal(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_exists(probe); }, 30s))
        << "the main program outlived its launcher";
    EXPECT_EQ(list_directory(tmpdir_.path()), left) << "the directory went before a later run";

    ordinary_run();
    EXPECT_TRUE(eventually([&] { return tmpdir_empty(); }))
        << "left: " << list_directory(tmpdir_.path()).size();
}

// kill -9 at random moments while a multi-megabyte payload is unpacked, a
// couple of hundred times; one ordinary run afterwards leaves nothing.
TEST_F(Abandoned, KilledWhileUnpackingThenOneRunLeavesNothing) {
    constexpr int KILLS = 200;
    Payload payload = probe_payload();
    std::string chunk(std::size_t{64} * 1024, 'd');
    for (int i = 0; i < 128; ++i)
        payload.file("data/" + std::to_string(i % 4) + "/file" + std::to_string(i), chunk);
    TempDir home;
    fs::path launcher_path = fs::canonical(home.path()) / "launcher";
    ASSERT_TRUE(pack_raw(payload.bytes(), launcher_path));
    // How long a start takes up to the main program: the kills fall in it.
    auto started = std::chrono::steady_clock::now();
    pid_t probe = 0;
    auto timed = start_ready(launch(launcher_path, "wait"), &probe);
    ASSERT_NE(probe, 0);
    remember_probe(probe);
    auto start_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    timed->signal(SIGKILL);
    timed->wait();

    // Counts the extraction directories the killed runs made.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, tmpdir_.path().c_str(), IN_CREATE), 0);
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay_us(0, start_us.count());
    for (int i = 0; i < KILLS; ++i) {
        Process process(launch(launcher_path, "wait"));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        process.signal(SIGKILL);
        process.wait();
    }
    int made = 0;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
            if (event->len > 0 && std::string(event->name).rfind("onefile_", 0) == 0) ++made;
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    const std::size_t left_behind = list_directory(tmpdir_.path()).size();
    ordinary_run();
    EXPECT_TRUE(eventually([&] { return tmpdir_empty(); }))
        << list_directory(tmpdir_.path()).size() << " of " << left_behind << " left";
    std::printf(
        "kill -9 within the first %lld us of a start: %d kills, %d extraction directories made, %zu left "
        "when the kills were over (the others swept by later killed runs), %zu after the next run\n",
        static_cast<long long>(start_us.count()), KILLS, made, left_behind,
        list_directory(tmpdir_.path()).size());
}

// Only abandoned extraction directories of this user go; the removed one
// shows that the sweep ran.
TEST_F(Abandoned, SweepLeavesEverythingElseAlone) {
    const fs::path& tmp = tmpdir_.path();
    const pid_t dead = dead_pid();
    auto make_dir = [&](const std::string& name) {
        fs::create_directories(tmp / name / "sub");
        write_file(tmp / name / "sub" / "file", "data");
        return tmp / name;
    };
    fs::path abandoned = make_dir(extraction_name(dead, "Abandoned00"));
    // A live run's directory: its lock is held (here by the test, as from
    // another PID namespace, where the pid in the name means nothing).
    fs::path locked = make_dir(extraction_name(dead, "LockedByRun"));
    int lock_fd = open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_SH), 0);
    std::vector<fs::path> kept = {
        locked,
        make_dir(extraction_name(getpid(), "PidIsAlive0")),
        make_dir("onefile_x_123456_AbC-_0123xy"),
        make_dir("onefile_" + std::to_string(dead) + "_12345_AbC-_0123xy"),
        make_dir("onefile_" + std::to_string(dead) + "_123456_AbC-_0123x"),
        make_dir("onefile_" + std::to_string(dead) + "_123456_AbC-_0123xy_"),
        make_dir("onefile_0" + std::to_string(dead) + "_123456_AbC-_0123xy"),
        make_dir("Onefile_" + std::to_string(dead) + "_123456_AbC-_0123xy"),
        make_dir("other"),
    };
    fs::path foreign = make_dir(extraction_name(dead, "OtherUser00"));
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }
    fs::path target = make_dir("link-target");
    fs::create_directory_symlink(target, tmp / extraction_name(dead, "LinkToDir00"));
    kept.push_back(tmp / extraction_name(dead, "LinkToDir00"));
    kept.push_back(target / "sub" / "file");
    write_file(tmp / extraction_name(dead, "RegularFile"), "file");
    kept.push_back(tmp / extraction_name(dead, "RegularFile"));

    ordinary_run();
    EXPECT_TRUE(eventually([&] { return !fs::exists(abandoned); })) << "the abandoned directory stayed";
    for (const fs::path& path : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path << " was removed";
    }
    EXPECT_EQ(read_file(locked / "sub" / "file"), "data");
    close(lock_fd);
    if (geteuid() == 0) lchown(foreign.c_str(), 0, 0);
}

// A run's directory carries its lock: systemd-tmpfiles --clean with an
// age-0 rule for the temporary directory skips it, and removes an unlocked
// neighbour.
TEST_F(Abandoned, SystemdTmpfilesSkipsALiveRun) {
    const char* tool = "/usr/bin/systemd-tmpfiles";
    if (access(tool, X_OK) != 0)
        GTEST_SKIP() << tool << " is not installed (Debian: systemd-standalone-tmpfiles)";
    pid_t probe = 0;
    auto launcher = start_ready(launch("wait"), &probe);
    ASSERT_NE(probe, 0) << "the main program did not start";
    remember_probe(probe);
    std::vector<std::string> run_directory = list_directory(tmpdir_.path());
    ASSERT_EQ(run_directory.size(), 1u);
    fs::create_directories(tmpdir_.path() / "unlocked");
    write_file(tmpdir_.path() / "unlocked" / "file", "old");

    TempDir config_dir;
    fs::path config = config_dir.path() / "clean.conf";
    write_file(config, "e " + tmpdir_.path().string() + " - - - 0\n");
    Result cleaned =
        run({tool, {"systemd-tmpfiles", "--clean", config.string()}, {"PATH=/usr/bin:/bin"}, std::nullopt});
    EXPECT_EQ(cleaned.exit_code(), 0) << cleaned.err;
    EXPECT_FALSE(fs::exists(tmpdir_.path() / "unlocked" / "file")) << "the rule cleaned nothing";
    EXPECT_TRUE(fs::exists(tmpdir_.path() / run_directory[0] / "probe")) << "a live run's file was cleaned";

    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->wait().exit_code(), 0);
}

}  // namespace
}  // namespace molvex::test
