// Packed files in a root that holds nothing but them: no C library, no
// loader, no shell, no /dev; only the files, /tmp (mode 1777), /proc and an
// /etc/passwd that names the users' homes. A statically linked launcher
// around a statically linked program must start there as anywhere else:
// per-run, in reuse mode (HOME unset, so the home comes from /etc/passwd)
// and compressed, for root and for an unprivileged user, passing the
// program's exit status on and leaving nothing in /tmp or in the cache but
// the entry; and the file's own INFO, VERIFY and EXTRACT work there too.
//
// Every run is a child that enters a mount namespace of its own (so /proc,
// mounted there, is seen by nobody else and goes with it), chroots into the
// root and, for the unprivileged user, drops to its ids before the exec.
// Needs root; skipped otherwise, and in the sanitizer build, whose
// launchers need the sanitizer's shared runtimes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "self_service.hpp"

namespace molvex::test {
namespace {

struct User {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* home;  // as /etc/passwd of the root names it
};
// Names the user in gtest's messages.
void PrintTo(const User& user, std::ostream* out) { *out << user.name; }
const User ROOT{"root", 0, 0, "/root"};
const User RUNNER{"runner", 4242, 4242, "/home/runner"};

// The files in the root, by their path there.
constexpr char PER_RUN_FILE[] = "/app.run";
constexpr char CACHED_FILE[] = "/cached.run";  // --cache: entries cached-<key>
constexpr char COMPRESSED_FILE[] = "/compressed.run";
const char* const ALL_FILES[] = {PER_RUN_FILE, CACHED_FILE, COMPRESSED_FILE};

constexpr char DATA_LINE[] = "carried beside the program";
// The exit code of a child that could not enter the root or exec the file.
constexpr int ENTRY_FAILED = 127;

struct RootRun {
    int status = 0;
    std::string out;
    std::string err;
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

std::string cache_root(const User& user) { return std::string(user.home) + "/.cache/molvex-onefile"; }

// The root, made and packed once for every test of this program.
class BareRoot {
public:
    BareRoot() {
        root_ = fs::canonical(scratch_.path()) / "root";
        fs::create_directory(root_);
        // Mode 0755, not mkdtemp's 0700, so that the unprivileged user may
        // walk it once it is "/".
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        for (const char* folder : {"tmp", "proc", "etc", "root", "home", "home/runner"}) {
            fs::create_directory(root_ / folder);
        }
        fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
        fs::permissions(root_ / "root", fs::perms::owner_all);
        fs::permissions(root_ / "home/runner", fs::perms::owner_all);
        if (chown((root_ / "home/runner").c_str(), RUNNER.uid, RUNNER.gid) != 0) {
            problem_ = std::string("cannot give the home to the user: ") + std::strerror(errno);
            return;
        }
        std::string passwd;
        for (const User& user : {ROOT, RUNNER}) {
            passwd += std::string(user.name) + ":x:" + std::to_string(user.uid) + ":" +
                      std::to_string(user.gid) + "::" + user.home + ":/bin/sh\n";
        }
        write_file(root_ / "etc/passwd", passwd);

        fs::path tree = scratch_.path() / "tree";
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "share");
        fs::copy_file(MOLVEX_STATIC_PROGRAM_PATH, tree / "bin/program");
        write_file(tree / "share/data.txt", std::string(DATA_LINE) + "\n");
        const std::vector<std::string> packs[] = {{}, {"--cache"}, {"--compress"}};
        for (std::size_t i = 0; i < std::size(ALL_FILES); ++i) {
            std::vector<std::string> argv{"molvex-pack", "--main", "bin/program"};
            argv.insert(argv.end(), packs[i].begin(), packs[i].end());
            argv.insert(argv.end(), {tree.string(), "-o", host(ALL_FILES[i]).string()});
            Result packed = molvex_pack(argv);
            if (packed.exit_code() != 0) {
                problem_ = "molvex-pack failed: " + packed.err;
                return;
            }
        }
    }

    // Empty when the root can be used, else why not.
    const std::string& problem() const { return problem_; }
    // A path of the root, as the host sees it.
    fs::path host(const std::string& inside) const { return root_ / fs::path(inside).relative_path(); }

    static Result molvex_pack(const std::vector<std::string>& argv) {
        return run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
    }

    // Runs file (a path in the root) as user, with exactly argv and env;
    // with no file, only enters the root and ends with exit code 0.
    RootRun run_as(const User& user, const std::string& file, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env) const {
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string root = root_.string(), proc = (root_ / "proc").string();
        const fs::path out_path = scratch_.path() / "stdout", err_path = scratch_.path() / "stderr";
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the run's outputs");

        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            const char* step = nullptr;
            if (unshare(CLONE_NEWNS) != 0) {
                step = "unshare(CLONE_NEWNS)";
            } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                step = "making the mounts private";
            } else if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                step = "mounting /proc";
            } else if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
                step = "chroot";
            } else if (user.uid != 0 &&
                       (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) {
                step = "taking the user's ids";
            } else if (file.empty()) {
                _exit(0);
            } else {
                execve(file.c_str(), args.data(), envp.data());
                step = "execve (a launcher that needs a loader or the C library finds neither here)";
            }
            dprintf(STDERR_FILENO, "%s: %s\n", step, std::strerror(errno));
            _exit(ENTRY_FAILED);
        }
        close(in);
        close(out);
        close(err);
        RootRun result;
        result.status = wait_for(pid);
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

private:
    // The child's wait status; a run that hangs is killed after a minute
    // (nothing here waits that long when it works).
    static int wait_for(pid_t pid) {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd ended{pidfd, POLLIN, 0};
            if (poll(&ended, 1, 60'000) == 0) kill(pid, SIGKILL);
            close(pidfd);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    TempDir scratch_;
    fs::path root_;
    std::string problem_;
};

// Why these tests cannot run here, or empty.
std::string why_not_here() {
#ifdef MOLVEX_SANITIZE_BUILD
    return "the sanitizer build's launchers need the sanitizer's shared runtimes, which the root does not "
           "hold";
#else
    if (geteuid() != 0) return "chroot and mounting /proc need root";
    return "";
#endif
}

const BareRoot& bare_root() {
    static const BareRoot root;
    return root;
}

// Lines of the program's report, "key=value" each.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class BareRootTest : public ::testing::TestWithParam<User> {
protected:
    void SetUp() override {
        if (std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(bare_root().problem(), "");
        // Where the kernel does not let root have a mount namespace (a
        // container without CAP_SYS_ADMIN), no run can make its /proc.
        RootRun entered = bare_root().run_as(ROOT, "", {}, {});
        if (entered.exit_code() == ENTRY_FAILED)
            GTEST_SKIP() << "the root cannot be entered here: " << entered.err;
        ASSERT_EQ(entered.exit_code(), 0) << entered.err;
    }

    const BareRoot& root() const { return bare_root(); }
    const User& user() const { return GetParam(); }

    RootRun run(const std::string& file, const std::vector<std::string>& argv,
                const std::vector<std::string>& env = {}) const {
        return root().run_as(user(), file, argv, env);
    }

    // Nothing of a run stays in /tmp, and the cache root holds at most
    // entries of the cached file, their lock files and the tag.
    void expect_nothing_left(const std::string& after) const {
        EXPECT_EQ(list_directory(root().host("/tmp")), std::vector<std::string>{}) << "after " << after;
        for (const std::string& name : list_directory(root().host(cache_root(user())))) {
            EXPECT_TRUE(name == "CACHEDIR.TAG" || name.starts_with("cached-"))
                << "after " << after << ": " << name << " in the cache root";
        }
    }
};

// Each file, run twice with each exit status: the program gets its
// arguments and the tree, and the file ends with the program's status. A
// cached file's second start runs from the very entry that the first made.
TEST_P(BareRootTest, RunsTheProgramAndEndsWithItsStatus) {
    struct Row {
        const char* file;
        std::string unpacked_below;
        bool cached;
    };
    const Row rows[] = {
        {PER_RUN_FILE, "/tmp/onefile_", false},
        {CACHED_FILE, cache_root(user()) + "/cached-", true},
        {COMPRESSED_FILE, "/tmp/onefile_", false},
    };
    for (const Row& row : rows) {
        std::set<ino_t> entries;
        for (int status : {0, 7, 0}) {
            SCOPED_TRACE(std::string(row.file) + " as " + user().name + ", exit status " +
                         std::to_string(status));
            RootRun ran =
                run(row.file, {row.file, "one two", ""}, {"STATIC_PROGRAM_EXIT=" + std::to_string(status)});
            ASSERT_EQ(ran.exit_code(), status) << ran.err;
            EXPECT_EQ(ran.err, "");
            std::vector<std::string> lines = lines_of(ran.out);
            ASSERT_EQ(lines.size(), 6U) << ran.out;
            EXPECT_EQ(lines[0], std::string("argv[0]=") + row.file);
            EXPECT_EQ(lines[1], "argv[1]=one two");
            EXPECT_EQ(lines[2], "argv[2]=");
            EXPECT_EQ(lines[3], "uid=" + std::to_string(user().uid));
            ASSERT_TRUE(lines[4].starts_with("unpacked=" + row.unpacked_below)) << lines[4];
            EXPECT_EQ(lines[5], std::string("data=") + DATA_LINE);
            if (row.cached) {
                const std::string entry = lines[4].substr(std::strlen("unpacked="));
                struct stat status_of_entry {};
                ASSERT_EQ(lstat(root().host(entry).c_str(), &status_of_entry), 0) << entry;
                EXPECT_EQ(status_of_entry.st_uid, user().uid);
                entries.insert(status_of_entry.st_ino);
                EXPECT_TRUE(fs::exists(root().host(entry + ".lock")));
            }
            expect_nothing_left(row.file);
        }
        if (row.cached) {
            EXPECT_EQ(entries.size(), 1U) << "a later start made the entry anew";
        }
    }
}

// INFO says of each file what molvex-pack says of it on the host, and
// VERIFY finds it intact with the digest that molvex-pack finds.
TEST_P(BareRootTest, InfoAndVerifySayWhatMolvexPackSays) {
    for (const char* file : ALL_FILES) {
        SCOPED_TRACE(std::string(file) + " as " + user().name);
        const std::string host_file = root().host(file).string();
        Result info = BareRoot::molvex_pack({"molvex-pack", "--info", host_file});
        ASSERT_EQ(info.exit_code(), 0) << info.err;
        RootRun described = run(file, {file}, {std::string(ENV_INFO) + "=1"});
        EXPECT_EQ(described.exit_code(), 0) << described.err;
        EXPECT_EQ(described.out, info.out);
        EXPECT_EQ(described.err, "");

        Result verify = BareRoot::molvex_pack({"molvex-pack", "--verify", host_file});
        ASSERT_EQ(verify.exit_code(), 0) << verify.err;
        ASSERT_TRUE(verify.out.starts_with(host_file + ": ")) << verify.out;
        RootRun verified = run(file, {file}, {std::string(ENV_VERIFY) + "=1"});
        EXPECT_EQ(verified.exit_code(), 0) << verified.err;
        EXPECT_EQ(verified.out, file + verify.out.substr(host_file.size()));
        EXPECT_EQ(verified.err, "");
        expect_nothing_left(std::string(file) + " with INFO and VERIFY");
    }
}

// EXTRACT unpacks each file whole into a new folder of the user's home.
TEST_P(BareRootTest, ExtractUnpacksTheTree) {
    for (const char* file : ALL_FILES) {
        SCOPED_TRACE(std::string(file) + " as " + user().name);
        const std::string into = std::string(user().home) + "/extracted";
        RootRun extracted = run(file, {file}, {std::string(ENV_EXTRACT) + "=" + into});
        EXPECT_EQ(extracted.exit_code(), 0) << extracted.err;
        EXPECT_EQ(extracted.err, "");
        const fs::path host_into = root().host(into);
        EXPECT_EQ(list_directory(host_into), (std::vector<std::string>{"bin", "share"}));
        EXPECT_EQ(read_file(host_into / "bin/program"), read_file(MOLVEX_STATIC_PROGRAM_PATH));
        EXPECT_EQ(read_file(host_into / "share/data.txt"), std::string(DATA_LINE) + "\n");
        struct stat status {};
        ASSERT_EQ(stat(host_into.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, user().uid);
        expect_nothing_left(std::string(file) + " with EXTRACT");
        fs::remove_all(host_into);
    }
}

INSTANTIATE_TEST_SUITE_P(Users, BareRootTest, ::testing::Values(ROOT, RUNNER),
                         [](const ::testing::TestParamInfo<User>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace molvex::test
