// Where a per-run start unpacks when its temporary directory cannot take
// it: below XDG_RUNTIME_DIR where that is the user's own private folder,
// else below the fallback folder of the user's cache, each under the same
// checks; with a warning when TMPDIR was set, silently when it was /tmp by
// default, and with one message that names every place when none will do.
// The probe reports where it ran; nothing stays behind in any place, the
// levels a refused place made included. /tmp itself is made noexec by a
// tmpfs over it in the test's own mount namespace, so everything the
// tests keep lives below the build directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "launcher.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "robustness_fixture.hpp"
#include "size_text.hpp"

namespace molvex::test {
namespace {

constexpr uid_t OTHER_UID = 65534;
constexpr std::size_t KIB = 1024;

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    char text[8192];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    return text;
}

// Where the scratch folders go: below the build directory, on a file system
// that allows running programs, unlike the /tmp of these tests. A build
// directory below /tmp would vanish under the tmpfs that these tests mount
// there, packed files included: its scratch folders go below /var/tmp then.
std::string scratch_base() {
    std::error_code error;
    const std::string build = fs::weakly_canonical(MOLVEX_SCRATCH_ROOT, error).string();
    if (build == "/tmp" || build.starts_with("/tmp/")) return "/var/tmp";
    return MOLVEX_SCRATCH_ROOT;
}

// A private folder for one test, removed at the end.
class Scratch {
public:
    Scratch() {
        std::string pattern = scratch_base() + "/places-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void set_variable(std::vector<std::string>& env, const std::string& name,
                  const std::optional<std::string>& value) {
    std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
    if (value) env.push_back(name + "=" + *value);
}

fs::path folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(path);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
}

std::string free_room(const fs::path& directory) {
    struct statvfs file_system {};
    statvfs(directory.c_str(), &file_system);
    char text[SIZE_TEXT_CAPACITY];
    size_text(text, static_cast<std::uint64_t>(file_system.f_bfree) * file_system.f_frsize);
    return text;
}

std::string size_of(std::size_t bytes) {
    char text[SIZE_TEXT_CAPACITY];
    size_text(text, bytes);
    return text;
}

std::string warning(const std::string& temporary_refusal, const fs::path& place) {
    return format_message(MSG_UNPACKING_ELSEWHERE, temporary_refusal, place.string());
}

// The fallback folder below a cache home (FALLBACK_PLACE_TEMPLATE with
// {CACHE_DIR} at XDG_CACHE_HOME).
fs::path fallback_folder_below(const fs::path& cache_home) {
    std::string path = FALLBACK_PLACE_TEMPLATE;
    path.replace(0, std::strlen("{CACHE_DIR}"), cache_home.string());
    return path;
}

class UnpackPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "folders of another user need root to make";
        if (!private_mounts().empty()) GTEST_SKIP() << private_mounts();
        ASSERT_FALSE(root_.empty()) << "no scratch folder below " << scratch_base();
        ASSERT_TRUE(pack_raw(payload_, app_));
    }

    // A probe run that ends with 0, TMPDIR as given (unset: the /tmp
    // default), XDG_CACHE_HOME at cache_home_, XDG_RUNTIME_DIR unset.
    std::vector<std::string> environment(const std::optional<fs::path>& tmpdir,
                                         const std::string& mode = "exit:0") {
        std::vector<std::string> env = probe_environment(tmpdir.value_or("/tmp"), report_, mode);
        if (!tmpdir) set_variable(env, "TMPDIR", std::nullopt);
        set_variable(env, "XDG_CACHE_HOME", cache_home_.string());
        return env;
    }

    Launch start(const std::vector<std::string>& env, const fs::path& app) const {
        return {app, {"app.run"}, env, std::nullopt};
    }
    Launch start(const std::vector<std::string>& env) const { return start(env, app_); }

    // That the probe ran below place (its extraction directory there), and
    // that MOLVEX_ONEFILE_UNPACKED names where it ran.
    void expect_ran_below(const fs::path& place) const {
        Report report = read_report(report_);
        const fs::path directory = fs::path(report.fields["exe"]).parent_path();
        EXPECT_EQ(directory.parent_path(), place);
        EXPECT_EQ(report.env[ENV_UNPACKED], directory.string());
    }

    Scratch scratch_;
    fs::path root_ = scratch_.path();
    std::string payload_ = probe_payload().file("data/big", std::string(KIB* KIB, 'x')).bytes();
    fs::path app_ = root_ / "app.run";
    fs::path report_ = root_ / "report";
    fs::path cache_home_ = folder(root_ / "cache-home", 0700);
    fs::path runtime_ = root_ / "runtime";
};

// /tmp mounted noexec: the run goes to the first place that takes it.
enum class Runtime { unset, own, of_another_user, group_writable };
enum class Goes { runtime, cache, nowhere };

struct NoexecCase {
    const char* name;
    bool tmpdir_set;  // TMPDIR=/tmp, or unset
    Runtime runtime;
    bool cache_usable;  // else XDG_CACHE_HOME=/dev/null
    Goes goes;
};

void PrintTo(const NoexecCase& c, std::ostream* out) { *out << c.name; }

class NoexecTmp : public UnpackPlaces, public ::testing::WithParamInterface<NoexecCase> {};

TEST_P(NoexecTmp, RunsInTheFirstPlaceThatTakesItAndLeavesNothing) {
    const NoexecCase& c = GetParam();
    std::vector<std::string> env = environment(c.tmpdir_set ? std::optional<fs::path>("/tmp") : std::nullopt);
    std::string runtime_refusal = std::string(PLACE_RUNTIME_DIRECTORY_UNSET) + " " + PLACE_REASON_NOT_SET;
    switch (c.runtime) {
        case Runtime::unset:
            break;
        case Runtime::own:
            folder(runtime_, 0700);
            break;
        case Runtime::of_another_user:
            folder(runtime_, 0700, OTHER_UID);
            runtime_refusal =
                place_refusal(PLACE_RUNTIME_DIRECTORY, runtime_,
                              printed(PLACE_REASON_FOREIGN_OWNER, static_cast<unsigned long>(OTHER_UID)));
            break;
        case Runtime::group_writable:
            folder(runtime_, 0770);
            runtime_refusal =
                place_refusal(PLACE_RUNTIME_DIRECTORY, runtime_, printed(PLACE_REASON_OPEN_TO_OTHERS, 0770u));
            break;
    }
    if (c.runtime != Runtime::unset) set_variable(env, "XDG_RUNTIME_DIR", runtime_.string());
    if (!c.cache_usable) set_variable(env, "XDG_CACHE_HOME", "/dev/null");
    const fs::path cache_place = fallback_folder_below(cache_home_);
    const std::string tmp_refusal = place_refusal(PLACE_TEMPORARY_DIRECTORY, "/tmp", PLACE_REASON_NOEXEC);

    TmpfsMount tmp(MS_NOEXEC, "mode=1777", "/tmp");
    if (!tmp.mounted()) GTEST_SKIP() << tmp.why_not();
    Result result = run(start(env));

    if (c.goes == Goes::nowhere) {
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        const std::string cache_refusal =
            place_refusal(PLACE_FALLBACK_FOLDER, fallback_folder_below("/dev/null"),
                          format_message(PLACE_REASON_UNUSABLE, std::strerror(ENOTDIR)));
        EXPECT_EQ(result.err,
                  format_message(MSG_NO_PLACE_TO_UNPACK, tmp_refusal, runtime_refusal, cache_refusal));
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
    } else {
        const fs::path place = c.goes == Goes::runtime ? runtime_ : cache_place;
        EXPECT_EQ(result.exit_code(), 0) << result.err;
        EXPECT_EQ(result.err, c.tmpdir_set ? warning(tmp_refusal, place) : "");
        expect_ran_below(place);
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list_directory("/tmp"), std::vector<std::string>{});
    if (c.runtime != Runtime::unset) {
        EXPECT_EQ(list_directory(runtime_), std::vector<std::string>{});
    }
    // The fallback folder's levels, made by the run, went with it.
    EXPECT_EQ(list_directory(cache_home_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Places, NoexecTmp,
    ::testing::Values(
        NoexecCase{"RuntimeDirectoryWarnsForAChosenTmpdir", true, Runtime::own, true, Goes::runtime},
        NoexecCase{"RuntimeDirectorySilentForTheDefault", false, Runtime::own, true, Goes::runtime},
        NoexecCase{"CacheFolderWarnsForAChosenTmpdir", true, Runtime::unset, true, Goes::cache},
        NoexecCase{"CacheFolderSilentForTheDefault", false, Runtime::unset, true, Goes::cache},
        NoexecCase{"RuntimeDirectoryOfAnotherUserIsPassedOver", false, Runtime::of_another_user, true,
                   Goes::cache},
        NoexecCase{"GroupWritableRuntimeDirectoryIsPassedOver", false, Runtime::group_writable, true,
                   Goes::cache},
        NoexecCase{"NoPlaceNamesEach", false, Runtime::of_another_user, false, Goes::nowhere}),
    [](const ::testing::TestParamInfo<NoexecCase>& info) { return info.param.name; });

// Each other reason to refuse a chosen TMPDIR leads to XDG_RUNTIME_DIR too,
// and the warning names it.
struct Refused {
    fs::path tmpdir;
    // The refusal of the temporary directory that the warning holds.
    std::string refusal;
    // A fault to inject (fault_injection.c), if any.
    std::string fault = {};
};

struct RefusalCase {
    const char* name;
    // Makes the temporary directory; mounts go into the vector.
    std::function<Refused(const fs::path& root, std::size_t payload_size,
                          std::vector<std::unique_ptr<TmpfsMount>>& mounts)>
        prepare;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusedTmpdir : public UnpackPlaces, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedTmpdir, GoesToTheRuntimeDirectoryWithAWarning) {
    std::vector<std::unique_ptr<TmpfsMount>> mounts;
    Refused refused = GetParam().prepare(root_, payload_.size(), mounts);
    for (const auto& mount : mounts) {
        if (!mount->mounted()) GTEST_SKIP() << mount->why_not();
    }
    std::vector<std::string> env = environment(refused.tmpdir);
    set_variable(env, "XDG_RUNTIME_DIR", folder(runtime_, 0700).string());
    if (!refused.fault.empty()) {
        // A fault is injected through a preloaded library, which only a
        // dynamically linked launcher loads.
        ASSERT_TRUE(pack_raw(payload_, app_, {}, Packer::injectable));
        add_fault(env, app_, refused.fault);
    }

    Result result = run(start(env));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, warning(refused.refusal, runtime_));
    expect_ran_below(runtime_);
    EXPECT_EQ(list_directory(runtime_), std::vector<std::string>{});
    // Nothing below the refused place, nor the levels a refused run made
    // on its way to it.
    EXPECT_EQ(list_directory(refused.tmpdir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root_ / "made"));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, RefusedTmpdir,
    ::testing::Values(
        RefusalCase{"NotWritable",
                    [](const fs::path&, std::size_t, std::vector<std::unique_ptr<TmpfsMount>>& mounts) {
                        mounts.push_back(std::make_unique<TmpfsMount>(MS_RDONLY, "mode=0700"));
                        const fs::path tmpdir = mounts.back()->path();
                        return Refused{tmpdir, place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                                             format_message(PLACE_REASON_READ_ONLY,
                                                                            std::strerror(EROFS)))};
                    }},
        RefusalCase{"MissingAndNotCreatable",
                    [](const fs::path& root, std::size_t, std::vector<std::unique_ptr<TmpfsMount>>&) {
                        write_file(root / "file", "a file");
                        const fs::path tmpdir = root / "file" / "tmp";
                        return Refused{tmpdir, place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                                             format_message(PLACE_REASON_UNUSABLE,
                                                                            std::strerror(ENOTDIR)))};
                    }},
        // The levels made before the one that cannot be made go before the
        // run goes elsewhere.
        RefusalCase{"LevelsMadeOnTheWayGo",
                    [](const fs::path& root, std::size_t, std::vector<std::unique_ptr<TmpfsMount>>&) {
                        const fs::path tmpdir = root / "made" / "deeper" / "refused";
                        return Refused{
                            tmpdir,
                            place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                          format_message(PLACE_REASON_UNUSABLE, std::strerror(EACCES))),
                            "mkdir:" + std::to_string(EACCES) + ":/refused"};
                    }},
        RefusalCase{"Untrusted",
                    [](const fs::path& root, std::size_t, std::vector<std::unique_ptr<TmpfsMount>>&) {
                        const fs::path tmpdir = folder(root / "open", 0777);
                        const std::string why = printed(TRUST_REASON_SHARED_WRITABLE, tmpdir.c_str(), 0777u);
                        return Refused{tmpdir, place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                                             format_message(PLACE_REASON_UNTRUSTED, why))};
                    }},
        RefusalCase{
            "NoRoom",
            [](const fs::path&, std::size_t payload_size, std::vector<std::unique_ptr<TmpfsMount>>& mounts) {
                mounts.push_back(std::make_unique<TmpfsMount>(0, "size=64k,mode=0700"));
                const fs::path tmpdir = mounts.back()->path();
                return Refused{tmpdir, place_refusal(PLACE_TEMPORARY_DIRECTORY, tmpdir,
                                                     format_message(PLACE_REASON_TOO_SMALL, free_room(tmpdir),
                                                                    size_of(payload_size)))};
            }}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A termination signal once the run has gone to the fallback folder: the
// handler removes what was unpacked there and the levels made for it,
// by the path of the place the run went to.
TEST_F(UnpackPlaces, SignalInTheFallbackFolderLeavesNothing) {
    TmpfsMount noexec(MS_NOEXEC, "mode=0700");
    if (!noexec.mounted()) GTEST_SKIP() << noexec.why_not();
    const fs::path notify = root_ / "notify";
    ASSERT_EQ(mkfifo(notify.c_str(), 0600), 0);
    const int reader = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const fs::path held_app = root_ / "held.run";
    ASSERT_TRUE(pack_raw(probe_payload().file("hold", "x").bytes(), held_app, {}, Packer::injectable));
    std::vector<std::string> env = environment(noexec.path());
    // Three levels of the fallback folder to make, and to remove again.
    const fs::path cache_home = cache_home_ / "deeper";
    set_variable(env, "XDG_CACHE_HOME", cache_home.string());
    add_fault(env, held_app, "hold-open:hold");
    env.push_back("MOLVEX_FAULT_NOTIFY=" + notify.string());

    Process launcher(start(env, held_app));
    pollfd readable{reader, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 60000), 1) << "the launcher was never held";
    close(reader);
    launcher.signal(SIGTERM);
    Result result = launcher.wait();
    EXPECT_EQ(result.term_signal(), SIGTERM) << "wait status " << result.status;
    EXPECT_EQ(result.err,
              warning(place_refusal(PLACE_TEMPORARY_DIRECTORY, noexec.path(), PLACE_REASON_NOEXEC),
                      fallback_folder_below(cache_home)) +
                  format_message(MSG_UNPACK_INTERRUPTED, "SIGTERM"));
    EXPECT_EQ(list_directory(cache_home_), std::vector<std::string>{});
    EXPECT_EQ(list_directory(noexec.path()), std::vector<std::string>{});
}

// A killed run's folder fills a small XDG_RUNTIME_DIR; the next start,
// refused by a TMPDIR too small as well (swept in vain), sweeps the runtime
// directory too before it gives up on it, and runs there.
TEST_F(UnpackPlaces, LeftoverInTheRuntimeDirectoryIsSweptForRoom) {
    const std::size_t probe_pages = (probe_binary().size() + 4 * KIB - 1) / (4 * KIB) * (4 * KIB);
    TmpfsMount small_tmp(0, "size=64k,mode=0700");
    TmpfsMount runtime(0, "size=" + std::to_string(probe_pages + KIB * KIB + 512 * KIB) + ",mode=0700");
    if (!small_tmp.mounted() || !runtime.mounted()) GTEST_SKIP() << small_tmp.why_not() << runtime.why_not();
    const fs::path held_report = root_ / "held-report";
    HeldProbe held = hold_probe(start(probe_environment(runtime.path(), held_report, "wait")), held_report);
    ASSERT_TRUE(held.ready);
    const pid_t probe = held.probe.release();
    held.process->signal(SIGKILL);
    EXPECT_EQ(held.process->wait().term_signal(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_exists(probe); }))
        << "the main program outlived its launcher";
    ASSERT_EQ(list_directory(runtime.path()).size(), 1u);

    std::vector<std::string> env = environment(small_tmp.path());
    set_variable(env, "XDG_RUNTIME_DIR", runtime.path().string());
    const std::string refusal = place_refusal(
        PLACE_TEMPORARY_DIRECTORY, small_tmp.path(),
        format_message(PLACE_REASON_TOO_SMALL, free_room(small_tmp.path()), size_of(payload_.size())));
    Result result = run(start(env));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, warning(refusal, runtime.path()));
    expect_ran_below(runtime.path());
    EXPECT_EQ(list_directory(runtime.path()), std::vector<std::string>{});
}

// Reuse mode whose cache is read-only falls back to a per-run start, which
// takes the same way: /tmp noexec, so XDG_RUNTIME_DIR; all silent, as the
// user chose neither.
TEST_F(UnpackPlaces, ReuseModeFallsBackIntoTheRuntimeDirectory) {
    // Outside /tmp, which is covered below.
    TmpfsMount read_only_cache(MS_RDONLY, "mode=0700", root_ / "read-only-cache");
    if (!read_only_cache.mounted()) GTEST_SKIP() << read_only_cache.why_not();
    const fs::path reuse_app = root_ / "reuse.run";
    ASSERT_TRUE(pack_raw(payload_, reuse_app, {"--cache", "--cache-dir", read_only_cache.path().string()}));
    std::vector<std::string> env = environment(std::nullopt);
    set_variable(env, "XDG_RUNTIME_DIR", folder(runtime_, 0700).string());

    TmpfsMount tmp(MS_NOEXEC, "mode=1777", "/tmp");
    if (!tmp.mounted()) GTEST_SKIP() << tmp.why_not();
    Result result = run(start(env, reuse_app));
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_ran_below(runtime_);
    EXPECT_EQ(list_directory(runtime_), std::vector<std::string>{});
    EXPECT_EQ(list_directory("/tmp"), std::vector<std::string>{});
    EXPECT_EQ(list_directory(read_only_cache.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::test
