// What a start shares the machine with: other users, who may write a folder
// above the temporary directory or the cache root, or hold a lock on a
// temporary directory everybody uses; the user's own folders and files
// beside the cache entries, whose names may look like the launcher's; a
// umask that takes the owner's bits; and descriptors inherited under a low
// limit. The users are real accounts, made for these tests and removed
// after them; their processes are started with setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "reuse_format.hpp"

namespace molvex::test {
namespace {

constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* FLOCK = "/usr/bin/flock";

Result pack_with(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"molvex-pack"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

// The cache entry of a launcher packed in reuse mode, as the first line of
// `molvex-pack --list` names it ("# mode reuse, cache entry PATH").
fs::path entry_of(const fs::path& app) {
    Result listed = pack_with({"--list", app.string()});
    std::string line = listed.out.substr(0, listed.out.find('\n'));
    EXPECT_EQ(line.rfind("# mode reuse, cache entry /", 0), 0u) << listed.out << listed.err;
    return line.substr(line.rfind(' ') + 1);
}

// A main program that says where it runs from and exits with 7.
void write_tree(const fs::path& tree, const std::string& version) {
    fs::remove_all(tree);
    fs::create_directories(tree / "lib");
    write_file(tree / "main", "#!/bin/sh\necho \"" + version + " $MOLVEX_ONEFILE_UNPACKED\"\nexit 7\n");
    fs::permissions(tree / "main", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    write_file(tree / "lib" / "data", "data of " + version + "\n");
}

bool pack_app(const fs::path& tree, const fs::path& cache_root, const fs::path& app) {
    Result packed = pack_with(
        {"--cache", "--cache-dir", cache_root.string(), "--main", "main", tree.string(), "-o", app.string()});
    EXPECT_EQ(packed.exit_code(), 0) << packed.err;
    return packed.exit_code() == 0;
}

std::string trust_reason(const char* format, const fs::path& folder, unsigned long number) {
    char text[4096];
    std::snprintf(text, sizeof text, format, folder.c_str(), number);
    return text;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode;
}

// Every folder from path up to (not including) top may be searched by
// everybody, as the folders above /tmp's contents may.
void open_for_search(const fs::path& path, const fs::path& top) {
    for (fs::path level = path; level != top && level != level.parent_path(); level = level.parent_path()) {
        chmod(level.c_str(), 0755);
    }
}

// The probe launcher, reachable for every user.
const PackedLauncher& probe_launcher() {
    static std::unique_ptr<PackedLauncher> packed = [] {
        auto launcher = pack_launcher(probe_payload().bytes());
        open_for_search(launcher->path.parent_path(), launcher->home.path().parent_path());
        return launcher;
    }();
    return *packed;
}

// ---------------------------------------------------------------------------
// Two accounts in a group of their own, made once for the tests that need
// them and removed again after the last, whatever the tests' outcome.

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::string first_executable(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
        if (access(path, X_OK) == 0) return path;
    }
    return "";
}

// A folder-swapper (folder_swapper.cpp) at work until finish(), which it
// learns of through its stop file.
class Swapper {
public:
    Swapper(const Launch& launch, fs::path stop_file) : stop_file_(std::move(stop_file)), process_(launch) {
        std::optional<std::string> line = process_.next_line();
        ready_ = line == std::string("ready");
    }
    bool ready() const { return ready_; }

    struct Outcome {
        int exit_code = -1;
        long exchanges = 0;
        long copies = 0;
    };
    Outcome finish() {
        write_file(stop_file_, "stop");
        Result result = process_.wait();
        Outcome outcome;
        outcome.exit_code = result.exit_code();
        EXPECT_EQ(
            std::sscanf(result.out.c_str(), "exchanges=%ld copies=%ld", &outcome.exchanges, &outcome.copies),
            2)
            << result.out << result.err;
        return outcome;
    }

private:
    fs::path stop_file_;
    Process process_;
    bool ready_ = false;
};

class TwoUsers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_reason_ = "making accounts and running processes as them needs root";
            return;
        }
        std::string groupadd = first_executable({"/usr/sbin/groupadd", "/sbin/groupadd"});
        std::string useradd = first_executable({"/usr/sbin/useradd", "/sbin/useradd"});
        userdel_ = first_executable({"/usr/sbin/userdel", "/sbin/userdel"});
        groupdel_ = first_executable({"/usr/sbin/groupdel", "/sbin/groupdel"});
        if (groupadd.empty() || useradd.empty() || userdel_.empty() || groupdel_.empty()) {
            skip_reason_ = "groupadd, useradd, userdel or groupdel is missing (Debian: passwd)";
            return;
        }
        if (access(SETPRIV, X_OK) != 0) {
            skip_reason_ = std::string(SETPRIV) + " is missing (util-linux)";
            return;
        }
        // Unique on this machine for as long as this process lives.
        const std::string suffix = std::to_string(getpid());
        group_ = "mvxg" + suffix;
        Result made =
            run(Launch{groupadd, {"groupadd", group_}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, std::nullopt});
        if (made.exit_code() != 0) {
            setup_failure_ = "groupadd " + group_ + " failed: " + made.err;
            group_.clear();
            return;
        }
        for (Account* account : {&victim_, &other_}) {
            account->name = (account == &victim_ ? "mvxv" : "mvxo") + suffix;
            made = run(Launch{useradd,
                              {"useradd", "--no-create-home", "--no-user-group", "--gid", group_,
                               "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", account->name},
                              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                              std::nullopt});
            const passwd* entry = getpwnam(account->name.c_str());
            if (made.exit_code() != 0 || entry == nullptr) {
                setup_failure_ = "useradd " + account->name + " failed: " + made.err;
                if (made.exit_code() != 0) account->name.clear();
                return;
            }
            account->uid = entry->pw_uid;
            account->gid = entry->pw_gid;
        }
    }

    static void TearDownTestSuite() {
        const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        for (Account* account : {&victim_, &other_}) {
            if (account->name.empty()) continue;
            Result removed = run(Launch{userdel_, {"userdel", account->name}, env, std::nullopt});
            EXPECT_EQ(removed.exit_code(), 0) << "userdel " << account->name << ": " << removed.err;
            account->name.clear();
        }
        if (!group_.empty()) {
            Result removed = run(Launch{groupdel_, {"groupdel", group_}, env, std::nullopt});
            EXPECT_EQ(removed.exit_code(), 0) << "groupdel " << group_ << ": " << removed.err;
            group_.clear();
        }
    }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        ASSERT_EQ(setup_failure_, "");
        ASSERT_TRUE(probe_launcher().packed);
        scratch_ = fs::canonical(scratch_dir_.path());
        chmod(scratch_.c_str(), 0755);
        reports_ = scratch_ / "reports";
        fs::create_directory(reports_);
        chmod(reports_.c_str(), 01777);
    }

    // The launch of executable as account, through setpriv.
    static Launch as(const Account& account, const fs::path& executable, std::vector<std::string> arguments,
                     std::vector<std::string> env) {
        std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(account.uid),
                                         "--regid=" + std::to_string(account.gid), "--init-groups",
                                         executable.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Launch{SETPRIV, argv, std::move(env), std::nullopt};
    }

    // The other user's swapper at work on shared/victim_name, with its
    // program, which writes marker(), as main_name in each copy.
    std::unique_ptr<Swapper> swap_as_other_user(const fs::path& shared, const std::string& victim_name,
                                                const std::string& main_name) {
        fs::path swapper = scratch_ / "folder-swapper";
        fs::copy_file(MOLVEX_FOLDER_SWAPPER_PATH, swapper);
        chmod(swapper.c_str(), 0755);
        const fs::path stop = reports_ / "stop";
        return std::make_unique<Swapper>(
            as(other_, swapper,
               {shared.string(), victim_name, "decoy", main_name, marker().string(), stop.string()},
               {"PATH=/usr/bin:/bin"}),
            stop);
    }
    fs::path marker() const { return reports_ / "other-users-program-ran"; }

    // A folder of owner's, with this mode.
    static fs::path folder(const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
        fs::create_directory(path);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        chmod(path.c_str(), mode);
        return path;
    }

    inline static std::string skip_reason_;
    inline static std::string setup_failure_;
    inline static std::string userdel_, groupdel_;
    inline static std::string group_;
    inline static Account victim_, other_;

    TempDir scratch_dir_;
    fs::path scratch_, reports_;
};

// A folder of the victim's group that the group may write, without sticky
// bit, holds the victim's temporary directory; the other member of the
// group exchanges that directory with a decoy of its own, prepared with a
// program of its own in place of the main program, as fast as it can,
// while the victim starts the launcher a couple of hundred times. Each
// start is refused before anything is made, naming the shared folder, and
// the other user's program never runs.
TEST_F(TwoUsers, AncestorSwapCannotTakeAPerRunStart) {
    constexpr int STARTS = 200;
    fs::path shared = folder(scratch_ / "shared", 0, victim_.gid, 02775);
    fs::path tmpdir = folder(shared / "tmp", victim_.uid, victim_.gid, 0755);
    auto attack = swap_as_other_user(shared, "tmp", "probe");
    ASSERT_TRUE(attack->ready()) << "the other user could not exchange the folders";

    const std::string expected = no_place_message(place_refusal(
        PLACE_TEMPORARY_DIRECTORY, tmpdir,
        format_message(PLACE_REASON_UNTRUSTED, trust_reason(TRUST_REASON_SHARED_WRITABLE, shared, 02775))));
    const fs::path report = reports_ / "report";
    std::vector<std::string> env = probe_environment(tmpdir, report, "exit:0");
    without_fallback_places(env);
    const Launch start = as(victim_, probe_launcher().path, {}, env);
    int refused = 0;
    std::string first_other;
    for (int i = 0; i < STARTS; ++i) {
        Result result = run(start);
        if (result.exit_code() == LAUNCHER_FAILURE && result.err == expected) {
            ++refused;
        } else if (first_other.empty()) {
            first_other = "start " + std::to_string(i) + ": exit " + std::to_string(result.exit_code()) +
                          ", " + result.err;
        }
    }
    Swapper::Outcome outcome = attack->finish();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(refused, STARTS) << first_other;
    EXPECT_FALSE(fs::exists(marker())) << "the other user's program ran as the victim";
    EXPECT_FALSE(fs::exists(report)) << "the main program ran";
    EXPECT_EQ(outcome.copies, 0) << "something was made in the temporary directory";
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    std::printf(
        "ancestor swap, per-run mode: %d starts refused while the other user exchanged the folders %ld "
        "times\n",
        refused, outcome.exchanges);
}

// The same with the cache root below the shared folder, holding an entry
// made while the folder above was still private, and the temporary
// directory private: every start warns that the cache cannot be trusted and
// runs the real main program from below the temporary directory; the other
// user's copy of the entry, with a program of its own as the main program,
// is never started, and the cache is left as it was.
TEST_F(TwoUsers, AncestorSwapCannotTakeAReuseStart) {
    constexpr int STARTS = 200;
    fs::path shared = folder(scratch_ / "shared", 0, victim_.gid, 0755);
    fs::path cache = folder(shared / "cache", victim_.uid, victim_.gid, 0755);
    fs::path tmpdir = folder(scratch_ / "victim-tmp", victim_.uid, victim_.gid, 0700);
    fs::path app = scratch_ / "app.run";
    write_tree(scratch_ / "tree", "real");
    ASSERT_TRUE(pack_app(scratch_ / "tree", cache, app));
    const fs::path entry = entry_of(app);
    const Launch start = as(victim_, app, {}, base_environment(tmpdir));

    // The entry, made while nobody else could write above the cache.
    Result first = run(start);
    ASSERT_EQ(first.exit_code(), 7) << first.err;
    ASSERT_EQ(first.out, "real " + entry.string() + "\n");
    const std::vector<std::string> cached = list_directory(cache);
    ASSERT_EQ(cached,
              (std::vector<std::string>{entry.filename().string(), entry.filename().string() + ".lock"}));

    chmod(shared.c_str(), 02775);
    auto attack = swap_as_other_user(shared, "cache", "main");
    ASSERT_TRUE(attack->ready()) << "the other user could not exchange the folders";

    const std::string warning = format_message(MSG_CACHE_UNTRUSTED, cache.string(),
                                               trust_reason(TRUST_REASON_SHARED_WRITABLE, shared, 02775), "");
    const std::string from_tmpdir = "real " + tmpdir.string() + "/onefile_";
    int fell_back = 0;
    std::string first_other;
    for (int i = 0; i < STARTS; ++i) {
        Result result = run(start);
        if (result.exit_code() == 7 && result.err == warning && result.out.rfind(from_tmpdir, 0) == 0) {
            ++fell_back;
        } else if (first_other.empty()) {
            first_other = "start " + std::to_string(i) + ": exit " + std::to_string(result.exit_code()) +
                          ", out " + result.out + ", err " + result.err;
        }
    }
    Swapper::Outcome outcome = attack->finish();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(fell_back, STARTS) << first_other;
    EXPECT_FALSE(fs::exists(marker())) << "the other user's program ran as the victim";
    // The other user did prepare its copies of what the cache holds.
    EXPECT_EQ(outcome.copies, static_cast<long>(cached.size()));
    EXPECT_EQ(list_directory(cache), cached);
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    std::printf(
        "ancestor swap, reuse mode: %d starts ran from the temporary directory while the other user "
        "exchanged the folders %ld times\n",
        fell_back, outcome.exchanges);
}

// A temporary directory that everybody uses (sticky, as /tmp), on which
// another user holds a shared lock for as long as it likes: ordinary
// abandoned directories are swept all the same. Only a directory still
// marked as being made waits until nobody holds that lock, as it cannot be
// told from one whose creation is under way.
TEST_F(TwoUsers, AnotherUsersLockOnTheTemporaryDirectoryDoesNotStopTheSweep) {
    if (access(FLOCK, X_OK) != 0) GTEST_SKIP() << FLOCK << " is missing (util-linux)";
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "/bin/bash is missing";
    fs::path tmpdir = folder(scratch_ / "tmp", 0, 0, 01777);
    const fs::path report = reports_ / "report";

    // A run of the victim's killed outright while its main program waits.
    HeldProbe held =
        hold_probe(as(victim_, probe_launcher().path, {}, probe_environment(tmpdir, report, "wait")), report);
    ASSERT_TRUE(held.ready);
    const fs::path abandoned = held.directory;
    ASSERT_EQ(abandoned.parent_path(), tmpdir);
    pid_t probe = held.probe.release();
    held.process->signal(SIGKILL);
    EXPECT_EQ(held.process->wait().term_signal(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_exists(probe); }))
        << "the main program outlived its launcher";
    ASSERT_EQ(mode_of(abandoned) & 07777, 0700u);

    // One whose creator was killed between its mkdir and its lock.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    fs::path being_made = folder(tmpdir / ("onefile_" + std::to_string(dead) + "_123456_BeingMade00"),
                                 victim_.uid, victim_.gid, 01700);

    // The lock's holder says so on the inherited line (bash: dash cannot
    // name descriptors past 9), then keeps it until it is killed.
    Process holder(as(other_, FLOCK,
                      {"-s", tmpdir.string(), "bash", "-c", "echo locked >&\"$PROBE_FD\"; exec sleep 3600"},
                      {"PATH=/usr/bin:/bin"}));
    ASSERT_EQ(holder.next_line(), std::optional<std::string>("locked"));
    {
        int gate = open(tmpdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(gate, 0);
        EXPECT_NE(flock(gate, LOCK_EX | LOCK_NB), 0) << "the other user's lock is not held";
        close(gate);
    }

    {
        OrphanReaper reaper;
        Result ordinary =
            run(as(victim_, probe_launcher().path, {}, probe_environment(tmpdir, report, "exit:0")));
        EXPECT_EQ(ordinary.exit_code(), 0) << ordinary.err;
        ASSERT_TRUE(reaper.reap_one(holder.pid())) << "no sweep ran";
    }
    EXPECT_FALSE(fs::exists(abandoned)) << "the other user's lock stopped the sweep";
    EXPECT_TRUE(fs::exists(being_made)) << "a directory marked as being made went while the lock was held";

    kill(-holder.pid(), SIGKILL);
    holder.wait();
    Result later = run(as(victim_, probe_launcher().path, {}, probe_environment(tmpdir, report, "exit:0")));
    EXPECT_EQ(later.exit_code(), 0) << later.err;
    EXPECT_TRUE(eventually([&] { return list_directory(tmpdir).empty(); }))
        << ::testing::PrintToString(list_directory(tmpdir));
}

// ---------------------------------------------------------------------------
// The user's own folder as the cache root, holding folders and files whose
// names have the shape of cache entries and their lock files: none of them
// is a launcher's, and none goes when the sweep removes an old build's
// entry; nor is the folder tagged as a cache.

std::string random_key(std::mt19937& random) {
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (std::size_t i = 0; i < CACHE_KEY_LENGTH; ++i) key.push_back(digits[random() % 16]);
    return key;
}

TEST(UserFolderAsCacheRoot, OnlyTheLaunchersOwnOldEntryIsSwept) {
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path apps = root / "home" / "apps";
    fs::create_directories(apps);
    chmod((root / "home").c_str(), 0700);
    chmod(apps.c_str(), 0700);
    std::mt19937 random(std::random_device{}());

    // The user's own things, by path relative to apps, with their contents
    // ("" for a folder or the named pipe).
    std::map<std::string, std::string> own;
    auto user_file = [&](const std::string& name, const std::string& contents) {
        fs::create_directories((apps / name).parent_path());
        write_file(apps / name, contents);
        own[name] = contents;
    };
    const std::string alone = "app-" + random_key(random);
    user_file(alone + "/index.db", "index without a lock file");
    const std::string with_lock = "app-" + random_key(random);
    user_file(with_lock + "/index.db", "index beside a lock file of the user's");
    user_file(with_lock + ".lock", "locked by the user's own tool\n");
    user_file("app-" + random_key(random) + ".lock", "");
    // Opening a named pipe for reading waits for a writer, unless told not to.
    const std::string with_pipe = "app-" + random_key(random);
    user_file(with_pipe + "/index.db", "index beside a named pipe");
    ASSERT_EQ(mkfifo((apps / (with_pipe + ".lock")).c_str(), 0600), 0);
    own[with_pipe + ".lock"] = "";
    user_file("backup-" + random_key(random) + "/photos/summer.jpg", "photo");

    const fs::path tree = root / "tree", app = root / "app.run";
    const fs::path tmpdir = root / "tmp";
    fs::create_directory(tmpdir);
    const Launch start{app, {"app.run"}, base_environment(tmpdir), std::nullopt};
    write_tree(tree, "one");
    ASSERT_TRUE(pack_app(tree, apps, app));
    const fs::path old_entry = entry_of(app);
    for (int i = 0; i < 2; ++i) {
        Result result = run(start);
        EXPECT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.out, "one " + old_entry.string() + "\n");
    }
    ASSERT_EQ(read_file(apps / (old_entry.filename().string() + ".lock")), CACHE_LOCK_MARK);

    write_tree(tree, "two");
    ASSERT_TRUE(pack_app(tree, apps, app));
    const fs::path new_entry = entry_of(app);
    ASSERT_NE(new_entry, old_entry);
    make_idle(old_entry);
    {
        OrphanReaper reaper;
        Result result = run(start);
        EXPECT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.out, "two " + new_entry.string() + "\n");
        ASSERT_TRUE(reaper.reap_one()) << "no sweep ran";
    }
    EXPECT_FALSE(fs::exists(old_entry)) << "the old build's entry stayed";
    EXPECT_FALSE(fs::exists(old_entry.string() + ".lock")) << "the old build's lock file stayed";
    Result again = run(start);
    EXPECT_EQ(again.exit_code(), 7) << again.err;
    EXPECT_EQ(again.out, "two " + new_entry.string() + "\n");

    std::vector<std::string> expected = {new_entry.filename().string(),
                                         new_entry.filename().string() + ".lock"};
    for (const auto& [name, contents] : own) {
        const std::string top = name.substr(0, name.find('/'));
        if (std::find(expected.begin(), expected.end(), top) == expected.end()) expected.push_back(top);
        if (name.find('/') != std::string::npos || !contents.empty()) {
            EXPECT_EQ(read_file(apps / name), contents) << name;
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_directory(apps), expected);
    EXPECT_TRUE(fs::is_fifo(apps / (with_pipe + ".lock")));
    EXPECT_TRUE(fs::is_regular_file(apps / (alone + "/index.db")));
}

// ---------------------------------------------------------------------------
// A umask that takes the owner's write bit, then an ordinary one, each for a
// start that has to make levels: those it makes are private (0700), not
// what the umask leaves; per-run levels go again at the end, the cache
// root's stay, and the second start uses them as they are.

TEST(StrictUmask, LevelsMadeForAPerRunStartArePrivateAndGoAgain) {
    ASSERT_TRUE(probe_launcher().packed);
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path tmpdir = root / "missing" / "levels";
    const fs::path report = root / "report";
    for (mode_t mask : {mode_t{0277}, mode_t{022}}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        ScopedUmask umask_for_the_start(mask);
        HeldProbe held = hold_probe(
            {probe_launcher().path, {"launcher"}, probe_environment(tmpdir, report, "wait:5"), std::nullopt},
            report);
        ASSERT_TRUE(held.ready);
        EXPECT_EQ(held.directory.parent_path(), tmpdir);
        EXPECT_EQ(mode_of(root / "missing"), S_IFDIR | 0700);
        EXPECT_EQ(mode_of(tmpdir), S_IFDIR | 0700);
        Result stopped = held.stop();
        EXPECT_EQ(stopped.exit_code(), 5) << stopped.err;
        EXPECT_EQ(list_directory(root), std::vector<std::string>{"report"});
        fs::remove(report);
    }
}

TEST(StrictUmask, LevelsMadeForTheCacheRootArePrivateAndStay) {
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path home = root / "home";
    fs::create_directory(home);
    const fs::path cache_root = home / ".cache" / "apps";
    const fs::path app = root / "app.run";
    write_tree(root / "tree", "one");
    ASSERT_TRUE(pack_app(root / "tree", cache_root, app));
    const fs::path entry = entry_of(app);
    fs::create_directory(root / "tmp");
    const Launch start{app, {"app.run"}, base_environment(root / "tmp"), std::nullopt};
    ino_t first_entry = 0;
    for (mode_t mask : {mode_t{0277}, mode_t{022}}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        ScopedUmask umask_for_the_start(mask);
        Result result = run(start);
        EXPECT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.out, "one " + entry.string() + "\n");
        EXPECT_EQ(mode_of(home / ".cache"), S_IFDIR | 0700);
        EXPECT_EQ(mode_of(cache_root), S_IFDIR | 0700);
        EXPECT_EQ(mode_of(entry), S_IFDIR | 0700);
        struct stat status {};
        ASSERT_EQ(stat(entry.c_str(), &status), 0);
        if (first_entry == 0) first_entry = status.st_ino;
        EXPECT_EQ(status.st_ino, first_entry) << "the entry made under the strict umask was not reused";
    }
    EXPECT_EQ(list_directory(root / "tmp"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A low limit on open descriptors, with descriptors inherited from the
// caller, and a payload of 40 folders four levels deep: the folders the
// unpacking keeps open must leave room for everything else. A start either
// runs the main program or ends with the open that failed and why; either
// way nothing is left below the temporary directory.

struct DescriptorCase {
    int limit;
    int inherited;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) {
    *os << "limit " << c.limit << ", " << c.inherited << " inherited";
}

class FewDescriptors : public ::testing::TestWithParam<DescriptorCase> {
protected:
    static const PackedLauncher& many_folders_launcher() {
        static std::unique_ptr<PackedLauncher> packed = [] {
            Payload payload = probe_payload();
            payload.file("tree/top", "x");
            for (int i = 0; i < 13; ++i) payload.file("tree/t" + std::to_string(i) + "/u/v/file", "data");
            return pack_launcher(payload.bytes());
        }();
        return *packed;
    }
};

TEST_P(FewDescriptors, StartRunsOrSaysWhichOpenFailedAndLeavesNothing) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "/bin/bash is missing";
    ASSERT_TRUE(many_folders_launcher().packed);
    TempDir work;
    const fs::path root = fs::canonical(work.path());
    const fs::path tmpdir = root / "tmp";
    fs::create_directory(tmpdir);
    // Whatever this process left open is closed first, the probe's line
    // excepted, so that the launcher starts with exactly the descriptors of
    // the case: 0 to 2, 3 and up as a caller leaves them (without
    // close-on-exec), and PROBE_FD.
    const std::string script =
        "for path in /proc/$$/fd/*; do fd=${path##*/}; "
        "if [ \"$fd\" -gt 2 ] && [ \"$fd\" != \"$PROBE_FD\" ]; then eval \"exec $fd>&-\"; fi; done; "
        "ulimit -n \"$1\" || exit 99; "
        "for ((fd = 3; fd < 3 + $2; fd++)); do eval \"exec $fd</dev/null\" || exit 98; done; "
        "exec \"$0\"";
    std::vector<std::string> env = probe_environment(tmpdir, root / "report", "exit:7");
    // A sanitized launcher's leak check at exit needs descriptors of its
    // own (it reads /proc), which the limit leaves it none of.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    Result result = run({"/bin/bash",
                         {"bash", "-c", script, many_folders_launcher().path.string(),
                          std::to_string(GetParam().limit), std::to_string(GetParam().inherited)},
                         env,
                         std::nullopt});
    if (result.exit_code() == 7) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << result.err;
        // MSG_OPEN_FAILED naming a path below the extraction directory.
        const std::string placeholder = "\x01";
        const std::string message = format_message(MSG_OPEN_FAILED, placeholder, std::strerror(EMFILE));
        const std::string before =
            message.substr(0, message.find(placeholder)) + tmpdir.string() + "/onefile_";
        const std::string after = message.substr(message.find(placeholder) + placeholder.size());
        EXPECT_EQ(result.err.rfind(before, 0), 0u) << result.err;
        EXPECT_TRUE(result.err.size() > after.size() &&
                    result.err.compare(result.err.size() - after.size(), after.size(), after) == 0)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    std::printf("limit %d with %d inherited: %s\n", GetParam().limit, GetParam().inherited,
                result.exit_code() == 7 ? "ran" : "refused");
}

INSTANTIATE_TEST_SUITE_P(Launcher, FewDescriptors,
                         ::testing::Values(DescriptorCase{16, 4}, DescriptorCase{24, 10},
                                           DescriptorCase{12, 2}, DescriptorCase{12, 8},
                                           DescriptorCase{10, 3}, DescriptorCase{16, 10}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) {
                             return "limit_" + std::to_string(info.param.limit) + "_inherited_" +
                                    std::to_string(info.param.inherited);
                         });

}  // namespace
}  // namespace molvex::test
