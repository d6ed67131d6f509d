// The launcher on kernels older than the one it was built on: old-kernel
// (old_kernel.c) installs a seccomp filter that answers a system call with
// ENOSYS, or a flag of one with EINVAL, as such a kernel does, and executes
// a packed file under it. Each row names what it takes away and the kinds
// of start that reach it; every start must run the main program as usual
// (or refuse with its message) and leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher_fixture.hpp"

namespace molvex::test {
namespace {

enum Start : unsigned {
    per_run = 1,         // a per-run start, unpacked below TMPDIR and removed
    compressed = 2,      // the same, of a compressed payload
    deep_removal = 4,    // a per-run start whose program leaves 20 nested folders
    reuse_first = 8,     // reuse mode: the first start installs the entry
    reuse_later = 16,    // and the next one starts from it
    reuse_replace = 32,  // a damaged entry is swapped for a fresh one
    sweep = 64,          // a killed run's folder is swept by a start's sweep
    self_service = 128,  // INFO, VERIFY, LIST and EXTRACT
};

struct KernelRow {
    const char* name;
    std::vector<std::string> rules;  // old-kernel's rules
    unsigned starts;
};

// The main program's exit code, which each start must end with.
constexpr int PROBE_EXIT = 7;
const std::string DATA = "data beside the main program\n";
constexpr char CACHE_TEMPLATE[] = "{HOME}/cache";
constexpr char ABANDONED_SUFFIX[] = "Abandoned00";

class OldKernel : public ::testing::TestWithParam<KernelRow> {
protected:
    static void SetUpTestSuite() {
        disable_core_files();
        packed_ = new TempDir;
        fs::path tree = packed_->path() / "tree";
        fs::create_directories(tree / "share");
        write_file(tree / "main", probe_binary());
        fs::permissions(tree / "main", fs::perms::owner_all);
        write_file(tree / "share" / "data", DATA);
        struct Packing {
            const char* file;
            std::vector<std::string> options;
            Packer packer;
        };
        // The sweep's row holds the sweep through a preloaded library, which
        // only a dynamically linked launcher loads.
        for (const Packing& packing_row :
             {Packing{"per-run.run", {}, Packer::shipped},
              Packing{"compressed.run", {"--compress"}, Packer::shipped},
              Packing{"reuse.run", {"--cache", "--cache-dir", CACHE_TEMPLATE}, Packer::shipped},
              Packing{"injectable.run", {}, Packer::injectable}}) {
            std::vector<std::string> argv{"molvex-pack", "--main", "main"};
            argv.insert(argv.end(), packing_row.options.begin(), packing_row.options.end());
            argv.insert(argv.end(), {tree.string(), "-o", (packed_->path() / packing_row.file).string()});
            Result packing =
                run(Launch{packer_path(packing_row.packer), argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
            ASSERT_EQ(packing.exit_code(), 0) << packing.err;
        }
    }
    static void TearDownTestSuite() { delete packed_; }

    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
        fs::create_directory(home());
    }

    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path home() const { return root_ / "home"; }
    static fs::path file(const char* name) { return packed_->path() / name; }

    std::vector<std::string> environment(const std::string& extra = "") const {
        std::vector<std::string> env =
            probe_environment(tmpdir(), root_ / "report", "exit:" + std::to_string(PROBE_EXIT));
        env.push_back("HOME=" + home().string());
        if (!extra.empty()) env.push_back(extra);
        return env;
    }

    // The launch of packed under the row's filter, or without one.
    Launch launch(const fs::path& packed, const std::vector<std::string>& env, bool filtered = true) const {
        std::vector<std::string> argv{OLD_KERNEL_PATH};
        if (filtered) argv.insert(argv.end(), GetParam().rules.begin(), GetParam().rules.end());
        argv.insert(argv.end(), {"--", packed.string(), "argument"});
        return Launch{OLD_KERNEL_PATH, argv, env, std::nullopt};
    }

    // A start that ran the main program to its end, from the folder it
    // reports; returns that folder.
    fs::path expect_program_ran(const Result& result) const {
        EXPECT_EQ(result.exit_code(), PROBE_EXIT) << result.err;
        EXPECT_EQ(result.err, "");
        Report report = read_report(root_ / "report");
        EXPECT_EQ(report.argv,
                  (std::vector<std::string>{report.argv.empty() ? "" : report.argv[0], "argument"}));
        fs::remove(root_ / "report");
        return report.env["MOLVEX_ONEFILE_UNPACKED"];
    }

    void expect_nothing_left() const {
        EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{}) << "left in TMPDIR";
    }

    fs::path entry() const {
        for (const std::string& name : list_directory(home() / "cache")) {
            if (name.rfind("reuse-", 0) == 0 && name.find('.') == std::string::npos)
                return home() / "cache" / name;
        }
        return {};
    }
    // The cache holds the intact entry, its lock file and the tag, nothing else.
    void expect_cache_of_one_entry() const {
        fs::path installed = entry();
        ASSERT_FALSE(installed.empty()) << "no entry";
        EXPECT_EQ(read_file(installed / "share" / "data"), DATA);
        std::string name = installed.filename().string();
        EXPECT_EQ(list_directory(home() / "cache"),
                  (std::vector<std::string>{"CACHEDIR.TAG", name, name + ".lock"}));
    }

    void start_per_run(const char* packed, const std::string& extra = "") {
        fs::path unpacked = expect_program_ran(run(launch(file(packed), environment(extra))));
        EXPECT_EQ(unpacked.parent_path(), tmpdir());
        expect_nothing_left();
    }

    void start_reuse(bool first) {
        if (!first) run(launch(file("reuse.run"), environment(), false));
        fs::path before = entry();
        struct stat installed {};
        if (!first) stat(before.c_str(), &installed);
        fs::path unpacked = expect_program_ran(run(launch(file("reuse.run"), environment())));
        EXPECT_EQ(unpacked, entry());
        expect_cache_of_one_entry();
        if (!first) {
            struct stat now {};
            stat(entry().c_str(), &now);
            EXPECT_EQ(now.st_ino, installed.st_ino) << "a later start made the entry anew";
        }
        expect_nothing_left();
    }

    void start_replacing_damaged_entry() {
        run(launch(file("reuse.run"), environment(), false));
        fs::path damaged = entry();
        ASSERT_TRUE(fs::remove(damaged / "share" / "data"));
        expect_program_ran(run(launch(file("reuse.run"), environment())));
        expect_cache_of_one_entry();
        expect_nothing_left();
    }

    // A killed run's folder, swept by the sweep process of a start, which is
    // held at that folder (tests/support/fault_injection.c) while the test
    // looks at its descriptors: only directories and the hold's FIFOs, none
    // of the pipes and files that the launcher held.
    void start_sweeping() {
        OrphanReaper reaper;
        pid_t dead = fork();
        if (dead == 0) _exit(0);
        waitpid(dead, nullptr, 0);
        fs::path abandoned = tmpdir() / ("onefile_" + std::to_string(dead) + "_123456_" + ABANDONED_SUFFIX);
        fs::create_directories(abandoned / "sub");
        write_file(abandoned / "sub" / "file", "left by a killed run");
        fs::path notify = root_ / "notify", gate = root_ / "gate";
        ASSERT_EQ(mkfifo(notify.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
        int notify_fd = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(notify_fd, 0);

        std::vector<std::string> env = environment("MOLVEX_FAULT_NOTIFY=" + notify.string());
        env.push_back("MOLVEX_FAULT_GATE=" + gate.string());
        add_fault(env, file("injectable.run"), std::string("hold-open:") + ABANDONED_SUFFIX);
        fs::path unpacked = expect_program_ran(run(launch(file("injectable.run"), env)));
        pollfd held{notify_fd, POLLIN, 0};
        ASSERT_EQ(poll(&held, 1, 60000), 1) << "the sweep never reached the killed run's folder";
        close(notify_fd);

        pid_t sweeper = 0;
        for (const auto& process : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(process.path() / "exe", error) == file("injectable.run")) {
                sweeper = std::stoi(process.path().filename().string());
            }
        }
        ASSERT_NE(sweeper, 0) << "no sweep process";
        for (const auto& descriptor : fs::directory_iterator("/proc/" + std::to_string(sweeper) + "/fd")) {
            std::error_code error;
            fs::path target = fs::read_symlink(descriptor.path(), error);
            if (std::stoi(descriptor.path().filename().string()) < 3) {
                EXPECT_EQ(target, "/dev/null");
                continue;
            }
            bool allowed = target == notify || target == gate || target == "/dev/null" ||
                           fs::is_directory(target, error);
            EXPECT_TRUE(allowed) << "the sweep holds " << target;
            EXPECT_NE(target, unpacked) << "the sweep holds the run's own folder";
        }
        int gate_fd = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(gate_fd, 0);
        ASSERT_EQ(write(gate_fd, "\n", 1), 1);
        close(gate_fd);
        EXPECT_TRUE(reaper.reap_one()) << "the sweep did not end";
        fs::remove(notify);
        fs::remove(gate);
        expect_nothing_left();
    }

    void self_services() {
        struct Request {
            std::string variable;
            std::string expected;
        };
        fs::path extracted = root_ / "extracted";
        for (const Request& request : {Request{"MOLVEX_ONEFILE_INFO=1", "sha256"},
                                       Request{"MOLVEX_ONEFILE_VERIFY=1", ": intact, payload sha256 "},
                                       Request{"MOLVEX_ONEFILE_LIST=1", "share/data"},
                                       Request{"MOLVEX_ONEFILE_EXTRACT=" + extracted.string(), ""}}) {
            for (const char* packed : {"per-run.run", "compressed.run"}) {
                SCOPED_TRACE(request.variable + " of " + packed);
                Result result = run(launch(file(packed), environment(request.variable)));
                EXPECT_EQ(result.exit_code(), 0) << result.err;
                EXPECT_NE(result.out.find(request.expected), std::string::npos) << result.out;
                EXPECT_FALSE(fs::exists(root_ / "report")) << "the main program ran";
                if (request.expected.empty()) {
                    EXPECT_EQ(read_file(extracted / "share" / "data"), DATA);
                    fs::remove_all(extracted);
                }
                expect_nothing_left();
            }
        }
    }

    static TempDir* packed_;
    TempDir work_;
    fs::path root_;
};

TempDir* OldKernel::packed_ = nullptr;

TEST_P(OldKernel, EveryStartRunsAndLeavesNothing) {
    unsigned starts = GetParam().starts;
    auto each = [&](Start start, const char* what, auto&& body) {
        if ((starts & start) == 0) return;
        SCOPED_TRACE(what);
        fs::remove_all(home());
        fs::create_directory(home());
        body();
    };
    each(per_run, "per-run start", [&] { start_per_run("per-run.run"); });
    each(compressed, "compressed start", [&] { start_per_run("compressed.run"); });
    each(deep_removal, "removal of a deep tree", [&] { start_per_run("per-run.run", "PROBE_CHAIN=20"); });
    each(reuse_first, "first start in reuse mode", [&] { start_reuse(true); });
    each(reuse_later, "later start in reuse mode", [&] { start_reuse(false); });
    each(reuse_replace, "replacing a damaged entry", [&] { start_replacing_damaged_entry(); });
    each(sweep, "sweep of a killed run's folder", [&] { start_sweeping(); });
    each(self_service, "self-service", [&] { self_services(); });
}

// Every call and flag that is newer than the oldest kernel the launcher
// supports, and that a launcher or the C library under it may reach.
const std::vector<std::string> NEWER_THAN_FLOOR = {
    "renameat2=ENOSYS",    "close_range=ENOSYS",    "madvise:2:22=EINVAL", "fstatfs=EBADF",
    "faccessat2=ENOSYS",   "rseq=ENOSYS",           "getrandom=ENOSYS",    "statx=ENOSYS",
    "clone3=ENOSYS",       "execveat=ENOSYS",       "pidfd_open=ENOSYS",   "openat2=ENOSYS",
    "memfd_create=ENOSYS", "copy_file_range=ENOSYS"};

constexpr unsigned EVERY_START =
    per_run | compressed | deep_removal | reuse_first | reuse_later | reuse_replace | sweep | self_service;

INSTANTIATE_TEST_SUITE_P(
    Kernels, OldKernel,
    ::testing::Values(
        // 3.15; and where a file system lacks its flags (tmpfs before 3.17, NFS), EINVAL.
        KernelRow{"Renameat2Missing",
                  {"renameat2=ENOSYS"},
                  deep_removal | reuse_first | reuse_later | reuse_replace},
        KernelRow{"NoReplaceUnknown", {"renameat2:4:1=EINVAL"}, deep_removal | reuse_first},
        KernelRow{"ExchangeUnknown", {"renameat2:4:2=EINVAL"}, reuse_replace},
        // 5.9.
        KernelRow{"CloseRangeMissing", {"close_range=ENOSYS"}, sweep},
        // MADV_POPULATE_READ (22): 5.14.
        KernelRow{"PopulateReadUnknown", {"madvise:2:22=EINVAL"}, per_run | reuse_first},
        // fstatfs of an O_PATH descriptor: 3.12 (the launcher calls it on no other).
        KernelRow{"PathDescriptorStatfsRefused", {"fstatfs=EBADF"}, per_run | compressed | reuse_first},
        // 5.8: the C library's faccessat falls back to faccessat.
        KernelRow{"Faccessat2Missing", {"faccessat2=ENOSYS"}, per_run | reuse_first},
        // What the C library itself calls at start-up or in malloc: rseq
        // 4.18, getrandom 3.17 (the launcher too, for {RANDOM}: then from
        // /dev/urandom), and statx 4.11, clone3 5.3 should it use them.
        KernelRow{"LibraryCallsMissing",
                  {"rseq=ENOSYS", "getrandom=ENOSYS", "statx=ENOSYS", "clone3=ENOSYS"},
                  per_run | compressed | reuse_first | self_service},
        KernelRow{"EverythingNewerAtOnce", NEWER_THAN_FLOOR, EVERY_START}),
    [](const ::testing::TestParamInfo<KernelRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molvex::test
