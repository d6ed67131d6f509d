// Entry names that reach the extraction directory by an unusual spelling:
// a leading "./", doubled slashes. (Absolute names are refused, see
// launch_failure_test.) Each is a path below the
// extraction directory like any other; the run must unpack them there,
// start the program, and remove everything at its end, whether such a name
// comes first (when the directory is made through it) or later (when the
// directory exists already, made by this run).
#include <gtest/gtest.h>

#include <algorithm>

#include "launcher_fixture.hpp"
#include "payload_format.hpp"

namespace molvex::test {
namespace {

struct NamesCase {
    const char* name;
    // Entry names after the probe's, each with the path it must end up at.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string probe_name = "probe";
};

void PrintTo(const NamesCase& names_case, std::ostream* os) { *os << names_case.name; }

class UnusualNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(UnusualNames, LandBelowTheDirectoryAndGoWithIt) {
    const NamesCase& names = GetParam();
    Payload payload;
    payload.file(names.probe_name, probe_binary(), ENTRY_FLAG_EXECUTABLE);
    for (const auto& [entry, path] : names.entries) payload.file(entry, "contents of " + path);
    auto launcher = pack_launcher(payload.bytes());
    ASSERT_TRUE(launcher->packed);
    TempDir tmp, scratch;
    const fs::path tmpdir = fs::canonical(tmp.path());
    const fs::path report = scratch.path() / "report";

    HeldProbe held = hold_probe(
        {launcher->path, {"launcher"}, probe_environment(tmpdir, report, "wait"), std::nullopt}, report);
    ASSERT_TRUE(held.ready) << "the main program did not start";
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{held.directory.filename().string()});
    for (const auto& [entry, path] : names.entries) {
        EXPECT_EQ(read_file(held.directory / path), "contents of " + path) << entry;
    }
    Result result = held.stop();
    EXPECT_EQ(result.exit_code(), 0) << "ended by signal " << result.term_signal();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, UnusualNames,
    ::testing::Values(NamesCase{"dot_prefixed", {{"./sub/./file", "sub/file"}}, "./probe"},
                      NamesCase{"doubled_slashes",
                                {{"sub//file", "sub/file"}, {"sub///other", "sub/other"}}}),
    [](const ::testing::TestParamInfo<NamesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molvex::test
