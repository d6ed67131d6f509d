// Reuse mode: a launcher packed with --cache unpacks its tree once, into a
// cache entry named after the application and its content, and starts from
// there every later time, after checking the entry against its payload.
// Real launcher processes throughout; the entry's state is read from disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "reuse_format.hpp"

namespace molvex::test {
namespace {

using namespace std::chrono_literals;

Result pack_with(const std::vector<std::string>& arguments, Packer packer = Packer::shipped) {
    std::vector<std::string> argv{"molvex-pack"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(Launch{packer_path(packer), argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
}

// What identifies each file of a tree on disk, by relative path: replaced
// or rewritten files show up as changes.
using Snapshot = std::map<std::string, std::tuple<ino_t, long, long, off_t>>;

Snapshot snapshot(const fs::path& root) {
    Snapshot files;
    auto note = [&](const fs::path& path, const std::string& name) {
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0) {
            files[name] = {status.st_ino, status.st_mtim.tv_sec * 1000000000L + status.st_mtim.tv_nsec,
                           status.st_ctim.tv_sec * 1000000000L + status.st_ctim.tv_nsec, status.st_size};
        }
    };
    note(root, ".");
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        note(it->path(), it->path().lexically_relative(root).string());
    }
    return files;
}

// Every file and link of source stands in copy with the same contents,
// target and owner-execute bit, and copy holds nothing else.
void expect_same_tree(const fs::path& source, const fs::path& copy) {
    std::vector<std::string> source_names, copy_names;
    for (const auto& entry : fs::recursive_directory_iterator(source)) {
        std::string name = entry.path().lexically_relative(source).string();
        source_names.push_back(name);
        fs::path other = copy / name;
        if (entry.is_symlink()) {
            ASSERT_TRUE(fs::is_symlink(other)) << name;
            EXPECT_EQ(fs::read_symlink(other), fs::read_symlink(entry.path())) << name;
        } else if (entry.is_regular_file()) {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(other))) << name;
            EXPECT_EQ(read_file(other), read_file(entry.path())) << name;
            auto executable = [](const fs::path& path) {
                return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
            };
            EXPECT_EQ(executable(other), executable(entry.path())) << name;
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        copy_names.push_back(entry.path().lexically_relative(copy).string());
    }
    std::sort(source_names.begin(), source_names.end());
    std::sort(copy_names.begin(), copy_names.end());
    EXPECT_EQ(copy_names, source_names);
}

class ReuseMode : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
        make_tree("one");
        ASSERT_TRUE(pack_app());
    }

    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path tree() const { return root_ / "tree"; }
    fs::path cache() const { return root_ / "cache"; }
    fs::path app() const { return root_ / "app.run"; }

    // A main program that says which build it is and where it runs from,
    // then exits with 7; a folder with a file, a link and a larger file.
    void make_tree(const std::string& version) {
        fs::remove_all(tree());
        fs::create_directories(tree() / "lib");
        write_file(tree() / "main", "#!/bin/sh\necho \"" + version + " $MOLVEX_ONEFILE_UNPACKED\"\nexit 7\n");
        fs::permissions(tree() / "main",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        write_file(tree() / "lib" / "data", "data of " + version + "\n");
        fs::create_symlink("data", tree() / "lib" / "link");
        write_file(tree() / "lib" / "large", std::string(1 << 20, 'x'));
    }

    bool pack_app(Packer packer = Packer::shipped) {
        Result packed = pack_with({"--cache", "--cache-dir", cache().string(), "--main", "main",
                                   tree().string(), "-o", app().string()},
                                  packer);
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        return packed.exit_code() == 0;
    }

    Launch launch_app() const { return Launch{app(), {"app.run"}, base_environment(tmpdir()), std::nullopt}; }

    // The cache entry of the application as packed now, as molvex-pack
    // --list names it on its first line ("# mode reuse, cache entry PATH").
    fs::path entry() const {
        Result listed = pack_with({"--list", app().string()});
        std::string line = listed.out.substr(0, listed.out.find('\n'));
        EXPECT_EQ(line.rfind("# mode reuse, cache entry /", 0), 0u) << listed.out << listed.err;
        return line.substr(line.rfind(' ') + 1);
    }
    std::vector<std::string> entry_and_lock() const {
        std::string name = entry().filename().string();
        return {name, name + ".lock"};
    }
    // What the cache root holds besides the tag that a launcher gives a
    // root it made (a run killed right after making the root leaves it
    // without one).
    std::vector<std::string> cache_listing() const {
        std::vector<std::string> names = list_directory(cache());
        std::erase(names, std::string(CACHE_DIRECTORY_TAG_NAME));
        return names;
    }

    // A run that succeeds, from the entry at its end.
    void expect_good_run(const std::string& version = "one") {
        Result result = run(launch_app());
        EXPECT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_FALSE(entry().empty()) << "no cache entry";
        EXPECT_EQ(result.out, version + " " + entry().string() + "\n");
    }

    TempDir work_;
    fs::path root_;
};

TEST_F(ReuseMode, FirstRunUnpacksAndLaterRunsStartFromTheEntryWritingNothing) {
    expect_good_run();
    EXPECT_EQ(read_file(cache() / CACHE_DIRECTORY_TAG_NAME), CACHE_DIRECTORY_TAG);
    EXPECT_EQ(cache_listing(), entry_and_lock());
    EXPECT_EQ(entry().filename().string().size(), std::string("app-").size() + 32);
    expect_same_tree(tree(), entry());
    struct stat status {};
    ASSERT_EQ(stat(entry().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    Snapshot before = snapshot(cache());

    expect_good_run();
    expect_good_run();
    EXPECT_EQ(snapshot(cache()), before) << "a later run wrote into the cache";
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{}) << "a run in reuse mode used TMPDIR";
}

// The caller sees the main program's own end, a signal included: no
// launcher stands between them, at the first start as at later ones.
TEST_F(ReuseMode, CallerSeesTheMainProgramsOwnEnd) {
    write_file(tree() / "main", "#!/bin/sh\nkill -USR1 $$\n");
    ASSERT_TRUE(pack_app());
    for (int start = 0; start < 2; ++start) {
        Result result = run(launch_app());
        EXPECT_EQ(result.term_signal(), SIGUSR1) << result.err;
    }
}

// The default root, {CACHE_DIR}/molvex-onefile, made with its missing
// levels.
TEST_F(ReuseMode, DefaultRootFollowsTheUsersCacheDirectory) {
    ASSERT_TRUE(pack_with({"--cache", "--main", "main", tree().string(), "-o", app().string()}).exit_code() ==
                0);
    Launch launch = launch_app();
    fs::path xdg = root_ / "xdg" / "cache";
    launch.env.push_back("XDG_CACHE_HOME=" + xdg.string());
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    std::vector<std::string> entries = list_directory(xdg / "molvex-onefile");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], CACHE_DIRECTORY_TAG_NAME);
    EXPECT_EQ(result.out, "one " + (xdg / "molvex-onefile" / entries[1]).string() + "\n");
    struct stat status {};
    ASSERT_EQ(stat((root_ / "xdg").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(ReuseMode, ConcurrentFirstRunsAllSucceedWithOneEntry) {
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < 30; ++i) runs.push_back(std::make_unique<Process>(launch_app()));
    std::string expected = "one " + entry().string() + "\n";
    for (auto& process : runs) {
        Result result = process->wait();
        EXPECT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.out, expected);
    }
    EXPECT_EQ(cache_listing(), entry_and_lock());
    expect_same_tree(tree(), entry());
}

// kill -9 at any moment of a first run never leaves a half-made entry: the
// next run starts from a complete tree, and the sweeps take what the killed
// runs left behind.
TEST_F(ReuseMode, KilledFirstRunsLeaveNothingBroken) {
    fs::path first_entry = entry();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 12000);
    for (int i = 0; i < 200; ++i) {
        // Mostly first runs; now and then one that finds the entry made.
        if (i % 10 != 0) fs::remove_all(first_entry);
        Process process(launch_app());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        process.signal(SIGKILL);
        process.wait();
    }
    expect_good_run();
    expect_same_tree(tree(), entry());
    EXPECT_TRUE(eventually([&] { return cache_listing() == entry_and_lock(); }))
        << ::testing::PrintToString(list_directory(cache()));
}

// A termination signal while the first run unpacks removes what it unpacked
// and nothing else; the main program does not start.
TEST_F(ReuseMode, InterruptedFirstRunRemovesItsStagingDirectoryOnly) {
    fs::path notify = root_ / "notify";
    ASSERT_EQ(mkfifo(notify.c_str(), 0600), 0);
    int reader = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    write_file(tree() / "lib" / "hold", "held while it is opened");
    ASSERT_TRUE(pack_app(Packer::injectable));
    Launch launch = launch_app();
    add_fault(launch.env, app(), "hold-open:hold");
    launch.env.push_back("MOLVEX_FAULT_NOTIFY=" + notify.string());
    Process process(launch);
    pollfd readable{reader, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 60000), 1) << "the launcher was never held";
    close(reader);

    process.signal(SIGTERM);
    Result result = process.wait();
    EXPECT_EQ(result.term_signal(), SIGTERM);
    EXPECT_EQ(result.err, format_message(MSG_UNPACK_INTERRUPTED, "SIGTERM"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(cache_listing(), std::vector<std::string>{entry().filename().string() + ".lock"});
}

// A first run that finds, once it has unpacked, something other than an
// entry at the entry's name (here a link, made while it unpacked) does
// without the cache after all: it warns as a start that finds the link
// does, and unpacks the payload afresh below TMPDIR, from its start.
TEST_F(ReuseMode, FirstRunThatLosesTheEntrysNameToALinkRunsPerRun) {
    fs::path notify = root_ / "notify", gate = root_ / "gate";
    ASSERT_EQ(mkfifo(notify.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    int reader = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    write_file(tree() / "lib" / "hold", "held while it is opened");
    ASSERT_TRUE(pack_app(Packer::injectable));
    Launch launch = launch_app();
    add_fault(launch.env, app(), "hold-open:hold");
    launch.env.push_back("MOLVEX_FAULT_NOTIFY=" + notify.string());
    launch.env.push_back("MOLVEX_FAULT_GATE=" + gate.string());
    Process process(launch);
    pollfd readable{reader, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 60000), 1) << "the launcher was never held";
    close(reader);

    fs::create_directory(root_ / "elsewhere");
    fs::create_symlink(root_ / "elsewhere", entry());
    int writer = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(write(writer, "\n", 1), 1);
    close(writer);
    Result result = process.wait();
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    EXPECT_EQ(result.err, format_message(MSG_CACHE_UNUSABLE, entry().string(), CACHE_REASON_LINK, ""));
    EXPECT_EQ(result.out.rfind("one " + tmpdir().string() + "/onefile_", 0), 0u) << result.out;
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
    EXPECT_EQ(cache_listing(), entry_and_lock());
}

struct Damage {
    const char* name;
    std::function<void(const fs::path& entry)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedEntry : public ReuseMode, public ::testing::WithParamInterface<Damage> {};

// Whatever breaks the entry is found at the next start; the entry is
// replaced as a whole, never mended, and the broken one goes.
TEST_P(DamagedEntry, IsReplacedByAFreshOne) {
    expect_good_run();
    fs::path first = entry();
    struct stat before {};
    ASSERT_EQ(stat(first.c_str(), &before), 0);
    GetParam().apply(first);

    expect_good_run();
    struct stat after {};
    ASSERT_EQ(stat(entry().c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the entry was not replaced";
    expect_same_tree(tree(), entry());
    EXPECT_EQ(cache_listing(), entry_and_lock()) << "the damaged entry was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedEntry,
    ::testing::Values(Damage{"DeletedFile", [](const fs::path& e) { fs::remove(e / "lib" / "data"); }},
                      Damage{"TruncatedFile",
                             [](const fs::path& e) { fs::resize_file(e / "lib" / "large", 4096); }},
                      Damage{"DeletedMainProgram", [](const fs::path& e) { fs::remove(e / "main"); }},
                      Damage{"MainProgramNotExecutable",
                             [](const fs::path& e) {
                                 fs::permissions(e / "main", fs::perms::owner_read | fs::perms::owner_write);
                             }},
                      Damage{"FileReplacedByLink",
                             [](const fs::path& e) {
                                 fs::remove(e / "lib" / "data");
                                 fs::create_symlink("large", e / "lib" / "data");
                             }},
                      Damage{"LinkRetargeted",
                             [](const fs::path& e) {
                                 fs::remove(e / "lib" / "link");
                                 fs::create_symlink("large", e / "lib" / "link");
                             }},
                      Damage{"FolderReplacedByLinkToACopy",
                             [](const fs::path& e) {
                                 fs::rename(e / "lib", e / "lib-moved");
                                 fs::create_symlink("lib-moved", e / "lib");
                             }},
                      Damage{"FileReplacedByFolder",
                             [](const fs::path& e) {
                                 fs::remove(e / "lib" / "data");
                                 fs::create_directory(e / "lib" / "data");
                             }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

struct Untrusted {
    const char* name;
    // Makes the cache's path untrusted below root; returns the reason the
    // warning gives.
    std::function<std::string(const fs::path& root, const fs::path& cache)> prepare;
};

void PrintTo(const Untrusted& untrusted, std::ostream* out) { *out << untrusted.name; }

std::string reason(const char* format, const fs::path& folder, unsigned long number) {
    char text[4096];
    std::snprintf(text, sizeof text, format, folder.c_str(), number);
    return text;
}

class UntrustedCache : public ReuseMode, public ::testing::WithParamInterface<Untrusted> {
protected:
    void TearDown() override { chmod(root_.c_str(), 0700); }
    TempDir private_tmp_;
};

// A cache whose path another user could change is not used: this start
// unpacks below TMPDIR, as a per-run start does, says why on one line, and
// leaves nothing; the cache gets nothing.
TEST_P(UntrustedCache, FallsBackToAPerRunStartWithAWarning) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
    std::string why = GetParam().prepare(root_, cache());
    fs::path tmp = fs::canonical(private_tmp_.path());
    Launch launch = launch_app();
    launch.env = base_environment(tmp);
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    // The cache root is named as it is: no variable to set.
    EXPECT_EQ(result.err, format_message(MSG_CACHE_UNTRUSTED, cache().string(), why, ""));
    EXPECT_EQ(result.out.rfind("one " + tmp.string() + "/onefile_", 0), 0u) << result.out;
    EXPECT_EQ(list_directory(tmp), std::vector<std::string>{});
    for (const std::string& name : list_directory(cache())) {
        EXPECT_EQ(name.rfind("app-", 0), std::string::npos) << "the cache got an entry";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedCache,
    ::testing::Values(Untrusted{"RootOfAnotherUser",
                                [](const fs::path&, const fs::path& cache) {
                                    fs::create_directory(cache);
                                    EXPECT_EQ(chown(cache.c_str(), 65534, 65534), 0);
                                    return reason(TRUST_REASON_FOREIGN_OWNER, cache, 65534);
                                }},
                      Untrusted{"RootWritableByOthers",
                                [](const fs::path&, const fs::path& cache) {
                                    fs::create_directory(cache);
                                    chmod(cache.c_str(), 0777);
                                    return reason(TRUST_REASON_SHARED_WRITABLE, cache, 0777);
                                }},
                      Untrusted{"RootWritableByOthersWithStickyBit",
                                [](const fs::path&, const fs::path& cache) {
                                    fs::create_directory(cache);
                                    chmod(cache.c_str(), 01777);
                                    return std::string(CACHE_REASON_WRITABLE);
                                }},
                      // A folder above the root that its group may write: the root
                      // itself, missing, is never made there.
                      Untrusted{"FolderAboveWritableByGroup",
                                [](const fs::path& root, const fs::path&) {
                                    chmod(root.c_str(), 0770);
                                    return reason(TRUST_REASON_SHARED_WRITABLE, root, 0770);
                                }},
                      Untrusted{"FolderAboveOfAnotherUser",
                                [](const fs::path& root, const fs::path&) {
                                    EXPECT_EQ(chown(root.c_str(), 65534, 65534), 0);
                                    return reason(TRUST_REASON_FOREIGN_OWNER, root, 65534);
                                }}),
    [](const ::testing::TestParamInfo<Untrusted>& info) { return info.param.name; });

// When TMPDIR cannot be trusted either, the start ends with both reasons
// and runs nothing.
TEST_F(ReuseMode, UntrustedCacheAndTemporaryDirectoryRunNothing) {
    chmod(root_.c_str(), 0777);
    Launch launch = launch_app();
    without_fallback_places(launch.env);
    Result result = run(launch);
    chmod(root_.c_str(), 0700);
    std::string why = reason(TRUST_REASON_SHARED_WRITABLE, root_, 0777);
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, format_message(MSG_CACHE_UNTRUSTED, cache().string(), why, "") +
                              no_place_message(place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir(),
                                                             format_message(PLACE_REASON_UNTRUSTED, why))));
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(cache()));
}

// A new build of the application (same name, other content) gets an entry
// of its own; the old one goes once it has not been started for a day and
// nothing runs from it.
TEST_F(ReuseMode, OtherBuildGoesOnceIdleForADay) {
    expect_good_run();
    fs::path old_entry = entry();
    make_tree("two");
    ASSERT_TRUE(pack_app());
    expect_good_run("two");
    expect_good_run("two");
    EXPECT_TRUE(fs::exists(old_entry)) << "an entry started a moment ago was removed";

    make_idle(old_entry);
    expect_good_run("two");
    EXPECT_TRUE(eventually([&] { return !fs::exists(old_entry); })) << "the idle build's entry stayed";
    EXPECT_NE(entry(), old_entry);
    EXPECT_TRUE(eventually([&] { return cache_listing() == entry_and_lock(); }));
    expect_same_tree(tree(), entry());
}

// Two applications packed under the same name, from different folders,
// share the cache root: started in turns, each starts from its own entry
// every later time, and neither removes the other's.
TEST_F(ReuseMode, ApplicationsSharingANameKeepTheirEntries) {
    fs::path vendor_a = root_ / "vendorA" / "app.run", vendor_b = root_ / "vendorB" / "app.run";
    fs::create_directories(vendor_a.parent_path());
    fs::create_directories(vendor_b.parent_path());
    ASSERT_TRUE(pack_app());
    fs::copy_file(app(), vendor_a);
    fs::path entry_a = entry();
    make_tree("two");
    ASSERT_TRUE(pack_app());
    fs::copy_file(app(), vendor_b);
    fs::path entry_b = entry();
    ASSERT_NE(entry_a, entry_b);

    std::map<fs::path, Snapshot> first_unpacked;
    for (int start = 0; start < 20; ++start) {
        bool a = start % 2 == 0;
        Launch launch = launch_app();
        launch.executable = a ? vendor_a : vendor_b;
        Result result = run(launch);
        const fs::path& own = a ? entry_a : entry_b;
        ASSERT_EQ(result.exit_code(), 7) << result.err;
        EXPECT_EQ(result.out, std::string(a ? "one " : "two ") + own.string() + "\n");
        if (start < 2) {
            first_unpacked[own] = snapshot(own);
        } else {
            EXPECT_EQ(snapshot(own), first_unpacked[own]) << "start " << start << " unpacked anew";
        }
    }
    EXPECT_TRUE(fs::exists(entry_a));
    EXPECT_TRUE(fs::exists(entry_b));
}

// An entry from which a program runs is locked, by the main program itself,
// which replaced the launcher: another build's sweep leaves it alone, and
// removes it at a run after that program ended.
TEST_F(ReuseMode, EntryInUseStaysUntilItsProgramEnds) {
    fs::path payload = root_ / "probe.payload";
    write_file(payload, probe_payload().bytes());
    ASSERT_EQ(pack_with({"--cache", "--cache-dir", cache().string(), "--raw", payload.string(), "-o",
                         app().string()})
                  .exit_code(),
              0);
    fs::path report = root_ / "report";
    Launch held_launch = launch_app();
    held_launch.env = probe_environment(tmpdir(), report, "wait");
    HeldProbe held = hold_probe(held_launch, report);
    ASSERT_TRUE(held.ready);
    fs::path in_use = held.directory;
    EXPECT_EQ(in_use.parent_path(), cache());
    // No launcher stays: the main program took its place, its lock with it.
    pid_t probe_pid = held.probe.release();
    held.probe.watch(probe_pid);
    EXPECT_EQ(probe_pid, held.process->pid());

    ASSERT_TRUE(pack_app());  // the tree's build: another payload
    make_idle(in_use);
    {
        OrphanReaper reaper;
        expect_good_run();
        ASSERT_TRUE(reaper.reap_one(held.process->pid())) << "no sweep ran";
    }
    EXPECT_TRUE(fs::exists(in_use)) << "the sweep removed an entry in use";

    Result stopped = held.stop();
    EXPECT_TRUE(stopped.exited()) << stopped.err;
    expect_good_run();
    EXPECT_TRUE(eventually([&] { return !fs::exists(in_use); })) << "the unused old entry stayed";
    EXPECT_TRUE(eventually([&] { return cache_listing() == entry_and_lock(); }));
}

}  // namespace
}  // namespace molvex::test
