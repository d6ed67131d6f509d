// molvex-pack --stop-signal and --grace-period: what every executable's
// record holds, and what --list shows of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

// Packs a tiny program under different stop options and checks the result from two sides: the
// numbers in the packed file's record, and the line that --list prints about them. The
// parameterised test takes options and both expected results from a StopCase. The last test packs
// with a copied installation whose launcher it has patched first, and reads only the record.
struct StoredStop {
    std::uint32_t signal;
    std::uint32_t grace_seconds;
    bool operator==(const StoredStop&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and calls it when a comparison fails, so it
// has to stay in the namespace of StoredStop.
void PrintTo(const StoredStop& s, std::ostream* os) {
    *os << "{" << s.signal << ", " << s.grace_seconds << "}";
}

// The stop fields of the record of `executable`, read from its section.
StoredStop stored_stop(const fs::path& executable) {
    const std::string record = record_of(executable);
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    return {read_le32(bytes + MOLVEX_RECORD_STOP_SIGNAL_OFFSET),
            read_le32(bytes + MOLVEX_RECORD_GRACE_OFFSET)};
}

// The second line of --list for `executable`, the one after the mode.
std::string stop_line(const fs::path& executable) {
    // The checks here are EXPECT_ ones because GoogleTest's ASSERT_ macros return without a value
    // and so do not compile in a function that returns a string.
    Result listed = pack({"--list", executable.string()});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("# mode ")) << listed.out;
    // Output without a newline makes find give npos, and npos + 1 wraps to 0: the whole text is
    // then returned and fails the caller's comparison.
    const std::size_t start = listed.out.find('\n') + 1;
    return listed.out.substr(start, listed.out.find('\n', start) - start);
}

struct StopCase {
    // Also the last part of the test's name, so it must be unique among the cases and hold only
    // letters and digits.
    const char* label;
    std::vector<std::string> options;
    bool raw;  // --raw with a payload file instead of a tree
    StoredStop stored;
    std::string line;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopSettings : public testing::TestWithParam<StopCase> {};

TEST_P(StopSettings, AreStoredInTheRecordAndListed) {
    const StopCase& c = GetParam();
    TempDir work;
    fs::path input = work.path() / "tree", out = work.path() / "app.run";
    make_file(input / "app", "#!/bin/sh\n", EXECUTABLE);
    std::vector<std::string> args = c.options;
    // Points input at a payload file instead of the tree; this has to come before input is added
    // to the arguments below.
    if (c.raw) {
        input = work.path() / "app.payload";
        write_file(input, Payload().file("app", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE).bytes());
        args.push_back("--raw");
    }
    args.insert(args.end(), {input.string(), "-o", out.string()});
    Result packed = pack(args);
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    // The options must be accepted silently too: a warning with exit code 0 still fails the test.
    EXPECT_EQ(packed.err, "");
    EXPECT_EQ(stored_stop(out), c.stored);
    EXPECT_EQ(stop_line(out), c.line);
}

// The cases cover both ways to give a value (after a space or after =) and spellings of the signal
// in other letter case. The leading zero of 031536000 must not mean octal: that would store
// 6732800 instead of 31536000.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopSettings,
    testing::Values(
        StopCase{"Defaults", {}, false, {MOLVEX_STOP_SIGINT, 5}, "# stop signal SIGINT, grace period 5 s"},
        StopCase{"ReceivedWithThirtySeconds",
                 {"--stop-signal", "received", "--grace-period", "30"},
                 false,
                 {MOLVEX_STOP_RECEIVED, 30},
                 "# stop signal received, grace period 30 s"},
        StopCase{"SigintWithoutGrace",
                 {"--stop-signal=int", "--grace-period=0"},
                 false,
                 {MOLVEX_STOP_SIGINT, 0},
                 "# stop signal SIGINT, grace period 0 s"},
        StopCase{"ReceivedWithoutLimit",
                 {"--stop-signal", "received", "--grace-period", "none"},
                 false,
                 {MOLVEX_STOP_RECEIVED, MOLVEX_GRACE_UNLIMITED},
                 "# stop signal received, grace period none"},
        StopCase{"LongestGraceWithLeadingZeros",
                 {"--stop-signal", "SigInt", "--grace-period", "031536000"},
                 false,
                 {MOLVEX_STOP_SIGINT, 31536000},
                 "# stop signal SIGINT, grace period 31536000 s"},
        StopCase{"RawPayloadInReuseMode",
                 {"--cache", "--stop-signal", "received", "--grace-period", "7"},
                 true,
                 {MOLVEX_STOP_RECEIVED, 7},
                 "# stop signal received, grace period 7 s"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

// The defaults are written into every record rather than left as the
// prebuilt launcher carries them: a launcher linked with other values makes
// the same settings.
TEST(StopSettingsDefaults, DoNotDependOnThePrebuiltLauncher) {
    TempDir prefix;
    const fs::path launcher = install_copy(prefix.path());
    std::string bytes = read_file(launcher);
    // The patch below is placed relative to this magic, so it must occur exactly once; with a
    // second match the bytes changed might not be the record's.
    const std::size_t record = bytes.find(MOLVEX_RECORD_MAGIC);
    ASSERT_NE(record, std::string::npos);
    ASSERT_EQ(bytes.find(MOLVEX_RECORD_MAGIC, record + 1), std::string::npos);
    // Both 32-bit settings go in with one replacement, which relies on the grace period lying
    // directly after the stop signal in the record.
    unsigned char fields[8];
    write_le32(fields, MOLVEX_STOP_RECEIVED);
    // Differs from the 5 seconds that the Defaults case expects, so a value carried over from the
    // launcher would show.
    write_le32(fields + 4, 77);
    // Replaces 8 bytes with 8, so the launcher keeps its size and everything after the fields
    // stays at its offset.
    bytes.replace(record + MOLVEX_RECORD_STOP_SIGNAL_OFFSET, sizeof fields,
                  reinterpret_cast<const char*>(fields), sizeof fields);
    write_file(launcher, bytes);

    TempDir work, tmpdir;
    make_file(work.path() / "tree/app", "#!/bin/sh\n", EXECUTABLE);
    fs::path out = work.path() / "app.run";
    // Runs the copy's own molvex-pack, with no stop options, rather than the pack() helper used
    // above, so that the patched launcher beside it is the one in play.
    Result packed = run(Launch{prefix.path() / "bin/molvex-pack",
                               {"molvex-pack", (work.path() / "tree").string(), "-o", out.string()},
                               base_environment(tmpdir.path()),
                               std::nullopt});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    // The parentheses around StoredStop keep the macro from taking the comma inside the braces as
    // an argument separator.
    EXPECT_EQ(stored_stop(out), (StoredStop{MOLVEX_STOP_DEFAULT, MOLVEX_GRACE_DEFAULT}));
}

}  // namespace
