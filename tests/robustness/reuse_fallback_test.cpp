// A launcher packed for reuse whose cache cannot be used does without it for
// that start: it unpacks below TMPDIR, runs the main program and removes
// what it unpacked, exactly as a per-run launcher. A cause that the user
// should fix gets a one-line warning that names the folder, why, and the
// variable to set; one that merely makes the cache unavailable is silent.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"
#include "robustness_fixture.hpp"

namespace molvex::test {
namespace {

// A uid that has no password entry, for a start without a home folder.
constexpr uid_t UNKNOWN_UID = 61234;

struct CacheCase {
    fs::path root;
    // The cache root's template the launcher is packed with.
    std::string cache_template;
    // The launch's environment; TMPDIR is set already.
    std::vector<std::string> env;
    // A command that the launcher is started through (setpriv), if any.
    std::vector<std::string> wrapper;
    std::vector<std::unique_ptr<TmpfsMount>> mounts;
    std::string skip;

    // A tmpfs for the case, or nullptr (and skip says why) where this
    // process may not mount.
    const TmpfsMount* mount(unsigned long flags, const std::string& options) {
        mounts.push_back(std::make_unique<TmpfsMount>(flags, options));
        if (!mounts.back()->mounted()) {
            skip = mounts.back()->why_not();
            return nullptr;
        }
        return mounts.back().get();
    }
    void drop(const std::string& name) {
        std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    }
    // The entry that a first start made in the cache below root, or an
    // empty path.
    fs::path cache_entry() const {
        for (const std::string& name : list_directory(root / "cache")) {
            if (name.rfind("app-", 0) == 0 && !name.ends_with(".lock")) return root / "cache" / name;
        }
        return {};
    }
};

struct Fallback {
    const char* name;
    // Prepares the case; returns the warning it expects (empty: silent).
    std::function<std::string(CacheCase&)> prepare;
    // Runs the launcher once, before the case's last preparation step.
    std::function<std::string(CacheCase&, const std::function<void()>& first_start)> prepare_after_a_start =
        nullptr;
};

void PrintTo(const Fallback& fallback, std::ostream* out) { *out << fallback.name; }

class ReuseFallback : public ::testing::TestWithParam<Fallback> {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
    }

    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path app() const { return root_ / "app.run"; }

    bool pack(const std::string& cache_template, const std::string& payload) {
        fs::path payload_file = root_ / "payload";
        write_file(payload_file, payload);
        Result packed = run(Launch{MOLVEX_PACK_PATH,
                                   {"molvex-pack", "--cache", "--cache-dir", cache_template, "--raw",
                                    payload_file.string(), "-o", app().string()},
                                   {"PATH=/usr/bin:/bin"},
                                   std::nullopt});
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        return packed.exit_code() == 0;
    }

    Result start(const CacheCase& setup) const {
        Launch launch{app(), {"app.run"}, setup.env, std::nullopt};
        if (!setup.wrapper.empty()) {
            launch.executable = setup.wrapper.front();
            launch.argv = setup.wrapper;
            launch.argv.push_back(app().string());
        }
        return run(launch);
    }

    TempDir work_;
    fs::path root_;
};

// The main program tells where it was unpacked, and ends with 7; a file
// of 1 MiB makes the payload larger than a small file system.
std::string payload() {
    return Payload()
        .file("main", "#!/bin/sh\necho \"$MOLVEX_ONEFILE_UNPACKED\"\nexit 7\n", ENTRY_FLAG_EXECUTABLE)
        .file("data/large", std::string(1 << 20, 'x'))
        .bytes();
}

TEST_P(ReuseFallback, RunsAsAPerRunStartAndLeavesNothing) {
    CacheCase setup{root_, (root_ / "cache").string(), base_environment(tmpdir()), {}, {}, {}};
    setup.drop("HOME");
    setup.drop("XDG_CACHE_HOME");
    setup.env.push_back("HOME=" + (root_ / "home").string());
    std::string warning;
    if (GetParam().prepare_after_a_start) {
        warning = GetParam().prepare_after_a_start(setup, [&] {
            ASSERT_TRUE(pack(setup.cache_template, payload()));
            Result first = start(setup);
            ASSERT_EQ(first.exit_code(), 7) << first.err;
        });
    } else {
        warning = GetParam().prepare(setup);
        if (setup.skip.empty()) {
            ASSERT_TRUE(pack(setup.cache_template, payload()));
        }
    }
    if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
    ASSERT_FALSE(HasFailure());

    Result result = start(setup);
    EXPECT_EQ(result.exit_code(), 7) << result.err;
    EXPECT_EQ(result.err, warning);
    EXPECT_EQ(result.out.rfind(tmpdir().string() + "/onefile_", 0), 0u) << result.out;
    EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{});
}

std::string unusable(const fs::path& folder, const char* reason, const char* remedy = "") {
    return format_message(MSG_CACHE_UNUSABLE, folder.string(), reason, remedy);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ReuseFallback,
    ::testing::Values(
        // Silent: the cache is merely unavailable here.
        Fallback{"NoHomeAndNoPasswordEntry",
                 [](CacheCase& s) {
                     if (geteuid() != 0) {
                         s.skip = "needs root to start the launcher as a user without a password entry";
                         return std::string();
                     }
                     s.drop("HOME");
                     s.cache_template = "{CACHE_DIR}/molvex-test";
                     // The user may reach the launcher and owns TMPDIR.
                     chmod(s.root.c_str(), 0755);
                     EXPECT_EQ(chown((s.root / "tmp").c_str(), UNKNOWN_UID, UNKNOWN_UID), 0);
                     s.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(UNKNOWN_UID),
                                  "--regid=" + std::to_string(UNKNOWN_UID), "--clear-groups"};
                     return std::string();
                 }},
        Fallback{"RelativeHome",
                 [](CacheCase& s) {
                     s.drop("HOME");
                     s.env.push_back("HOME=relative/home");
                     s.cache_template = "{CACHE_DIR}/molvex-test";
                     return std::string();
                 }},
        Fallback{"HomeOnAReadOnlyFileSystem",
                 [](CacheCase& s) {
                     const TmpfsMount* read_only = s.mount(MS_RDONLY, "mode=0755");
                     if (read_only == nullptr) return std::string();
                     s.drop("HOME");
                     s.env.push_back("HOME=" + (read_only->path() / "home").string());
                     s.cache_template = "{CACHE_DIR}/molvex-test";
                     return std::string();
                 }},
        Fallback{"ReadOnlyCacheWithoutAnEntry",
                 [](CacheCase& s) {
                     const TmpfsMount* read_only = s.mount(MS_RDONLY, "mode=0700");
                     if (read_only != nullptr) s.cache_template = read_only->path().string();
                     return std::string();
                 }},
        Fallback{"NoRoomForTheEntry",
                 [](CacheCase& s) {
                     const TmpfsMount* small = s.mount(0, "size=64k,mode=0700");
                     if (small != nullptr) s.cache_template = small->path().string();
                     return std::string();
                 }},
        // A warning: the user should fix these.
        Fallback{"CacheRootIsALink",
                 [](CacheCase& s) {
                     fs::create_directory(s.root / "elsewhere");
                     chmod((s.root / "elsewhere").c_str(), 0700);
                     fs::create_symlink("elsewhere", s.root / "cache");
                     return unusable(s.root / "cache", CACHE_REASON_LINK);
                 }},
        Fallback{"CacheRootIsAFileBelowXdgCacheHome",
                 [](CacheCase& s) {
                     s.env.push_back("XDG_CACHE_HOME=" + s.root.string());
                     s.cache_template = "{CACHE_DIR}/cache";
                     write_file(s.root / "cache", "a file of the user's");
                     return unusable(s.root / "cache", CACHE_REASON_NOT_DIRECTORY, CACHE_REMEDY_CACHE_DIR);
                 }},
        Fallback{"CacheOnANoexecFileSystemBelowHome",
                 [](CacheCase& s) {
                     const TmpfsMount* noexec = s.mount(MS_NOEXEC, "mode=0700");
                     if (noexec == nullptr) return std::string();
                     s.drop("HOME");
                     s.env.push_back("HOME=" + noexec->path().string());
                     s.cache_template = "{HOME}/cache";
                     fs::create_directory(noexec->path() / "cache");
                     chmod((noexec->path() / "cache").c_str(), 0700);
                     return unusable(noexec->path() / "cache", CACHE_REASON_NOEXEC, CACHE_REMEDY_HOME);
                 }},
        Fallback{"EntryIsALinkToAGoodCopy", nullptr,
                 [](CacheCase& s, const std::function<void()>& first_start) {
                     first_start();
                     fs::path entry = s.cache_entry();
                     EXPECT_FALSE(entry.empty()) << "the first start made no entry";
                     fs::rename(entry, s.root / "copy");
                     fs::create_symlink(s.root / "copy", entry);
                     return unusable(entry, CACHE_REASON_LINK);
                 }},
        // Silent again. The check of the entry stops at its first entry,
        // the main program, which is missing; the per-run start must
        // unpack the payload from its start all the same.
        Fallback{"DamagedEntryWhoseLockFileCannotBeOpened", nullptr,
                 [](CacheCase& s, const std::function<void()>& first_start) {
                     first_start();
                     fs::path entry = s.cache_entry();
                     EXPECT_FALSE(entry.empty()) << "the first start made no entry";
                     fs::remove(entry / "main");
                     fs::path lock = entry.string() + ".lock";
                     fs::remove(lock);
                     write_file(s.root / "elsewhere", "");
                     fs::create_symlink(s.root / "elsewhere", lock);
                     return std::string();
                 }}),
    [](const ::testing::TestParamInfo<Fallback>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
