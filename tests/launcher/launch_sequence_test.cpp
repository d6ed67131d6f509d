// The launch sequence as real processes: a launcher packed around the probe
// is started the ways a user starts it, and the probe reports the argument
// vector and environment it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <sstream>

#include "harness.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"

namespace molvex::test {
namespace {

// Arguments after argv[0], passed on unchanged: empty ones, blanks, an
// option-like one and non-ASCII bytes.
const std::vector<std::string> ARGUMENTS = {"one", "", "two words", "", "--flag=x", "\xc3\xbc\xff"};

// The probe alone, packed once for this program, with a symbolic link to
// the launcher file and one to its directory beside it.
const PackedLauncher& probe_launcher() {
    static std::unique_ptr<PackedLauncher> launcher = [] {
        disable_core_files();
        auto packed = pack_launcher(probe_payload().bytes());
        fs::path root = packed->path.parent_path().parent_path();
        fs::create_directory(root / "links");
        fs::create_symlink("../bin/launcher", root / "links" / "alias");
        fs::create_directory_symlink("bin", root / "bindir");
        return packed;
    }();
    return *launcher;
}

// The same, packed with a dynamically linked launcher, for fault injection.
const PackedLauncher& injectable_probe_launcher() {
    static std::unique_ptr<PackedLauncher> launcher = [] {
        disable_core_files();
        return pack_launcher(probe_payload().bytes(), Packer::injectable);
    }();
    return *launcher;
}

fs::path launcher_root() { return probe_launcher().path.parent_path().parent_path(); }

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(probe_launcher().packed);
        tmpdir_ = fs::canonical(tmp_.path());
        report_ = scratch_.path() / "report";
    }

    std::vector<std::string> environment(const std::string& mode = "exit:0") const {
        return probe_environment(tmpdir_, report_, mode);
    }

    // What every successful start shows: argv[0] the launcher's real path,
    // the other arguments unchanged, the MOLVEX_ variables of this run, the
    // probe a child of the launcher inside the run's extraction directory,
    // nothing written by the launcher and nothing left behind.
    void expect_started(const Result& result, pid_t launcher_pid, const std::vector<std::string>& arguments,
                        const std::string& original_argv0) {
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        Report report = read_report(report_);
        std::vector<std::string> expected_argv{probe_launcher().path.string()};
        expected_argv.insert(expected_argv.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(report.argv, expected_argv);

        const std::string pid = std::to_string(launcher_pid);
        EXPECT_EQ(report.fields["ppid"], pid);
        EXPECT_EQ(report.env["MOLVEX_ONEFILE_PARENT"], pid);
        EXPECT_EQ(report.env["MOLVEX_ONEFILE_DIRECTORY"], probe_launcher().path.parent_path().string());
        EXPECT_EQ(report.env.count("MOLVEX_ORIGINAL_ARGV0"), 1u);
        EXPECT_EQ(report.env["MOLVEX_ORIGINAL_ARGV0"], original_argv0);
        EXPECT_EQ(report.env.count("MOLVEX_ONEFILE_START"), 0u);
        const std::string time_us = report.env["MOLVEX_ONEFILE_TIME_US"];
        const std::string random = report.env["MOLVEX_ONEFILE_RANDOM"];
        EXPECT_TRUE(std::regex_match(time_us, std::regex("[0-9]{6}"))) << time_us;
        EXPECT_TRUE(std::regex_match(random, std::regex("[A-Za-z0-9_-]{11}"))) << random;

        fs::path directory = tmpdir_ / ("onefile_" + pid + "_" + time_us + "_" + random);
        EXPECT_EQ(report.fields["exe"], (directory / "probe").string());
        EXPECT_EQ(report.env["MOLVEX_ONEFILE_UNPACKED"], directory.string());
        EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
    }

    TempDir tmp_, scratch_;
    fs::path tmpdir_, report_;
};

// How the launcher file is named when it is started.
struct StartForm {
    const char* name;
    const char* executable;  // relative to the launcher's root, or absolute
    const char* argv0;       // "@" stands for the executable as given
    bool from_root;          // started with the launcher's root as working directory
};

void PrintTo(const StartForm& form, std::ostream* os) { *os << form.name; }

class StartForms : public LaunchTest, public ::testing::WithParamInterface<StartForm> {};

TEST_P(StartForms, ChildGetsRealPathArgumentsAndRunValues) {
    const StartForm& form = GetParam();
    fs::path root = launcher_root();
    fs::path executable = form.from_root ? fs::path(form.executable) : root / form.executable;
    std::string argv0 = std::strcmp(form.argv0, "@") == 0 ? executable.string() : form.argv0;

    Launch launch{executable, {argv0}, environment(), std::nullopt};
    launch.argv.insert(launch.argv.end(), ARGUMENTS.begin(), ARGUMENTS.end());
    if (form.from_root) launch.cwd = root;
    Process process(launch);
    Result result = process.wait();
    expect_started(result, process.pid(), ARGUMENTS, argv0);
    // The child starts where the launcher was started.
    EXPECT_EQ(read_report(report_).fields["cwd"], (form.from_root ? root : fs::current_path()).string());
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, StartForms,
    ::testing::Values(StartForm{"absolute_path", "bin/launcher", "@", false},
                      StartForm{"relative_path", "bin/launcher", "@", true},
                      StartForm{"dot_relative_path", "./bin/../bin/launcher", "@", true},
                      StartForm{"symlink_to_file", "links/alias", "@", false},
                      StartForm{"symlinked_directory", "bindir/launcher", "@", true},
                      StartForm{"argv0_unrelated_text", "bin/launcher", "some name", false},
                      StartForm{"argv0_empty", "bin/launcher", "", false}),
    [](const ::testing::TestParamInfo<StartForm>& info) { return std::string(info.param.name); });

// Values a launcher inherits from an earlier run (or from anywhere) never
// reach its own directory name or its child: every run makes fresh ones.
struct Inherited {
    const char* name;
    std::vector<std::string> env;
};

void PrintTo(const Inherited& inherited, std::ostream* os) { *os << inherited.name; }

class InheritedValues : public LaunchTest, public ::testing::WithParamInterface<Inherited> {};

TEST_P(InheritedValues, AreReplacedByThisRunsValues) {
    Launch launch{probe_launcher().path, {"launcher", "x"}, environment(), std::nullopt};
    launch.env.insert(launch.env.end(), GetParam().env.begin(), GetParam().env.end());
    Process process(launch);
    Result result = process.wait();
    expect_started(result, process.pid(), {"x"}, "launcher");
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, InheritedValues,
    ::testing::Values(
        // A generated TIME_US has six digits and a RANDOM eleven characters,
        // so values of another shape cannot come back by chance.
        Inherited{"published_values_of_an_earlier_run",
                  {"MOLVEX_ONEFILE_START=1700000000_123456", "MOLVEX_ONEFILE_TIME_US=12345",
                   "MOLVEX_ONEFILE_RANDOM=earlier", "MOLVEX_ONEFILE_PARENT=1",
                   "MOLVEX_ONEFILE_DIRECTORY=/earlier", "MOLVEX_ORIGINAL_ARGV0=earlier"}},
        Inherited{"parent_that_is_not_a_number", {"MOLVEX_ONEFILE_PARENT=not-a-number"}},
        Inherited{"empty_values",
                  {"MOLVEX_ONEFILE_PARENT=", "MOLVEX_ONEFILE_TIME_US=", "MOLVEX_ONEFILE_RANDOM=",
                   "MOLVEX_ONEFILE_START="}}),
    [](const ::testing::TestParamInfo<Inherited>& info) { return std::string(info.param.name); });

// TMPDIR is used as it is given, also relative to the working directory,
// and created where it is missing; the levels the run made go again at its
// end, a TMPDIR that existed stays.
struct TemporaryDirectory {
    const char* name;
    const char* tmpdir;   // relative to the working directory
    const char* created;  // the topmost level the launcher has to create, or ""
};

void PrintTo(const TemporaryDirectory& temporary, std::ostream* os) { *os << temporary.name; }

class TemporaryDirectories : public LaunchTest, public ::testing::WithParamInterface<TemporaryDirectory> {};

TEST_P(TemporaryDirectories, HoldTheExtractionDirectory) {
    const TemporaryDirectory& temporary = GetParam();
    ScopedUmask mask(022);
    fs::path base = fs::canonical(scratch_.path());
    if (*temporary.created == '\0') fs::create_directory(base / "tmp");
    Launch launch{probe_launcher().path, {"launcher"}, environment(), base};
    for (auto& e : launch.env) {
        if (e.rfind("TMPDIR=", 0) == 0) e = std::string("TMPDIR=") + temporary.tmpdir;
    }
    Process process(launch);
    Result result = process.wait();
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    fs::path resolved = fs::weakly_canonical(base / temporary.tmpdir);
    Report report = read_report(report_);
    EXPECT_TRUE(matches_with_directory(report.fields["exe"], "{DIR}/probe", resolved, process.pid()))
        << report.fields["exe"];
    // Started by its absolute path: $0 of a script, AT_EXECFN.
    EXPECT_TRUE(matches_with_directory(report.fields["execfn"], "{DIR}/probe", resolved, process.pid()))
        << report.fields["execfn"];
    // Absolute, also where TMPDIR is relative.
    EXPECT_TRUE(
        matches_with_directory(report.env["MOLVEX_ONEFILE_UNPACKED"], "{DIR}", resolved, process.pid()))
        << report.env["MOLVEX_ONEFILE_UNPACKED"];
    if (*temporary.created != '\0') {
        EXPECT_FALSE(fs::exists(base / temporary.created));
    } else {
        EXPECT_TRUE(fs::is_directory(resolved));
        EXPECT_EQ(list_directory(resolved), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, TemporaryDirectories,
                         ::testing::Values(TemporaryDirectory{"relative", "tmp", ""},
                                           TemporaryDirectory{"missing_levels", "missing/deeper", "missing"}),
                         [](const ::testing::TestParamInfo<TemporaryDirectory>& info) {
                             return std::string(info.param.name);
                         });

struct ChildEnd {
    const char* mode;
    int status;  // the launcher's raw wait status
};

void PrintTo(const ChildEnd& end, std::ostream* os) { *os << end.mode; }

class ChildEnds : public LaunchTest, public ::testing::WithParamInterface<ChildEnd> {};

TEST_P(ChildEnds, EndTheLauncherTheSameWay) {
    Result result = run({probe_launcher().path, {"launcher"}, environment(GetParam().mode), std::nullopt});
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Launcher, ChildEnds,
                         ::testing::Values(ChildEnd{"exit:0", W_EXITCODE(0, 0)},
                                           ChildEnd{"exit:3", W_EXITCODE(3, 0)},
                                           ChildEnd{"exit:255", W_EXITCODE(255, 0)},
                                           ChildEnd{"raise:10", W_EXITCODE(0, SIGUSR1)},
                                           ChildEnd{"raise:9", W_EXITCODE(0, SIGKILL)},
                                           ChildEnd{"raise:15", W_EXITCODE(0, SIGTERM)}),
                         [](const ::testing::TestParamInfo<ChildEnd>& info) {
                             std::string name = info.param.mode;
                             name[name.find(':')] = '_';
                             return name;
                         });

// An empty argument vector: the kernel may stand in an empty argv[0] for
// the missing one; either way the child gets the launcher's path alone and
// no MOLVEX_ORIGINAL_ARGV0 but the launcher's own.
TEST_F(LaunchTest, EmptyArgumentVectorGivesChildTheLauncherPathAlone) {
    Launch launch{probe_launcher().path, {}, environment(), std::nullopt};
    launch.env.push_back("MOLVEX_ORIGINAL_ARGV0=inherited");
    Result result = run(launch);
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    Report report = read_report(report_);
    EXPECT_EQ(report.argv, std::vector<std::string>{probe_launcher().path.string()});
    auto argv0 = report.env.find("MOLVEX_ORIGINAL_ARGV0");
    if (argv0 != report.env.end()) {
        EXPECT_EQ(argv0->second, "");
    }
}

// The first entry is the main program whatever its kind: here a relative
// link to a file that a later entry brings. A later executable entry does
// not take its place.
TEST_F(LaunchTest, FirstEntryIsTheMainProgramAlsoWhenItIsALink) {
    static auto launcher = pack_launcher(Payload()
                                             .link("main", "bin/probe")
                                             .file("bin/probe", probe_binary(), ENTRY_FLAG_EXECUTABLE)
                                             .file("later", "#!/bin/sh\nexit 7\n", ENTRY_FLAG_EXECUTABLE)
                                             .bytes());
    ASSERT_TRUE(launcher->packed);
    Process process({launcher->path, {"launcher", "a"}, environment("exit:5"), std::nullopt});
    Result result = process.wait();
    EXPECT_EQ(result.exit_code(), 5);
    EXPECT_EQ(result.err, "");
    Report report = read_report(report_);
    EXPECT_EQ(report.argv, (std::vector<std::string>{launcher->path.string(), "a"}));
    EXPECT_TRUE(matches_with_directory(report.fields["exe"], "{DIR}/bin/probe", tmpdir_, process.pid()))
        << report.fields["exe"];
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// Exec attempts, counted through the fault library's log: a busy main
// program is tried again after a pause, ten times in all; any other error
// ends the attempts at once.
struct ExecFault {
    const char* name;
    int error_number;
    int failing_calls;
    int expected_calls;
    bool starts;
};

void PrintTo(const ExecFault& fault, std::ostream* os) { *os << fault.name; }

class ExecAttempts : public LaunchTest, public ::testing::WithParamInterface<ExecFault> {};

TEST_P(ExecAttempts, AreRepeatedOnlyWhileTheProgramIsBusy) {
    const ExecFault& fault = GetParam();
    fs::path log = scratch_.path() / "calls";
    Launch launch{injectable_probe_launcher().path, {"launcher"}, environment(), std::nullopt};
    add_fault(launch.env, injectable_probe_launcher().path,
              "execv:" + std::to_string(fault.error_number) + ":" + std::to_string(fault.failing_calls));
    launch.env.push_back("MOLVEX_FAULT_LOG=" + log.string());
    Result result = run(launch);

    std::string calls = read_file(log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), fault.expected_calls);
    if (fault.starts) {
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_report(report_).argv,
                  std::vector<std::string>{injectable_probe_launcher().path.string()});
    } else {
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
        EXPECT_EQ(result.err,
                  std::string(LABEL_EXEC_FAILED) + ": " + std::strerror(fault.error_number) + "\n");
        EXPECT_FALSE(fs::exists(report_));
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Launcher, ExecAttempts,
                         ::testing::Values(ExecFault{"busy_for_a_while", ETXTBSY, 3, 4, true},
                                           ExecFault{"busy_for_good", ETXTBSY, 100, 10, false},
                                           ExecFault{"not_permitted", EACCES, 100, 1, false},
                                           ExecFault{"missing", ENOENT, 100, 1, false}),
                         [](const ::testing::TestParamInfo<ExecFault>& info) {
                             return std::string(info.param.name);
                         });

// A handled signal that reaches the forked child after it lets signals
// through and before its exec gets its default action there, as it would
// in the main program: the child ends by it, and the launcher ends as the
// child did. Never the launcher's handler in the child, which would remove
// the extraction directory under the exec.
class SignalBeforeExec : public LaunchTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalBeforeExec, EndsTheChildByItsDefaultAction) {
    int number = GetParam();
    Launch launch{injectable_probe_launcher().path, {"launcher"}, environment(), std::nullopt};
    add_fault(launch.env, injectable_probe_launcher().path, "raise-before-execv:" + std::to_string(number));
    Result result = run(launch);
    EXPECT_EQ(result.term_signal(), number) << "exit code " << result.exit_code() << ": " << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(report_)) << "the main program ran";
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// One that ends the run, one that is passed on, a real-time one.
INSTANTIATE_TEST_SUITE_P(Launcher, SignalBeforeExec, ::testing::Values(SIGTERM, SIGUSR1, SIGRTMIN + 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "signal_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace molvex::test
