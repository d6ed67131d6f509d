// The template expander as the launcher and its children use it: syntax,
// capacity rules, every variable, the published run-unique values and the
// conditions that end the process.
#include "path_template.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "payload_format.hpp"
#include "program_path_seam.hpp"

namespace {

// Every environment variable the expander reads or writes.
constexpr const char* TOUCHED_VARIABLES[] = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "MOLVEX_ONEFILE_PARENT",
    "MOLVEX_ONEFILE_TIME_US",
    "MOLVEX_ONEFILE_RANDOM",
    "MOLVEX_ONEFILE_START",
};

// The path is 17 bytes long, and the capacity cases below are worked out from that: 18 bytes hold
// it with its terminator, 17 do not. Changing the path means changing those capacities too.
constexpr const char* DEFAULT_PROGRAM = "/opt/app/tool.bin";

// A null value removes the variable, while an empty string sets it to nothing. The expander treats
// the two differently: with TMPDIR unset {TEMP} gives "/tmp", with TMPDIR empty it gives no text.
void set_variable(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

// Puts the touched variables back as the test process found them.
class EnvironmentGuard {
public:
    // The values are copied into strings because a pointer from getenv may stop being valid once
    // the variable is changed. An unset variable is kept as nullopt, so that it is not put back as
    // an empty one.
    EnvironmentGuard() {
        for (const char* name : TOUCHED_VARIABLES) {
            const char* value = std::getenv(name);
            saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Walks the saved values by index, so entry i must belong to TOUCHED_VARIABLES[i]. A variable
    // that was unset at the start is removed again, even if the expander has published a value in
    // it meanwhile.
    ~EnvironmentGuard() {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            set_variable(TOUCHED_VARIABLES[i], saved_[i] ? saved_[i]->c_str() : nullptr);
        }
    }
    // A copy would restore the same variables a second time when it is destroyed, possibly in the
    // middle of a test.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    // Runs parallel to TOUCHED_VARIABLES, in the same order; nullopt means the variable was not
    // set.
    std::vector<std::optional<std::string>> saved_;
};

// The output is kept on failure as well, because the tests also check what a failed expansion
// leaves in the buffer.
struct Expansion {
    bool ok;
    std::string output;
};

// The buffer is followed by guard bytes: the expander must never write past
// the capacity it was given, whatever it returns.
constexpr std::size_t GUARD_SIZE = 64;
// Must not be zero: the output part of the buffer starts out filled with it too, and a zero there
// would pass for a terminator that the expander did not write.
constexpr char GUARD_BYTE = '\x5A';

// Runs one expansion in a buffer that is larger than the expander is told, then checks both sides
// of the limit: the bytes past the capacity must be unchanged, and a terminator must lie within
// it. Both checks report a test failure without stopping the test, so the caller still gets a
// result to compare.
Expansion expand(const std::string& pattern, std::size_t capacity = PATH_CAPACITY) {
    std::vector<char> buffer(capacity + GUARD_SIZE, GUARD_BYTE);
    const bool ok = expand_template(buffer.data(), pattern.c_str(), capacity);
    // Stops at the first changed byte, so that one overrun gives one message and not up to 64.
    for (std::size_t i = capacity; i < buffer.size(); ++i) {
        if (buffer[i] != GUARD_BYTE) {
            ADD_FAILURE() << "byte " << i << " written past capacity " << capacity;
            break;
        }
    }
    // The search ends at the capacity. A terminator further on would already be outside the space
    // that the expander was given.
    if (std::memchr(buffer.data(), '\0', capacity) == nullptr) {
        ADD_FAILURE() << "output not terminated within capacity " << capacity;
        // Built with an explicit length, since without a terminator the plain constructor would
        // read on into the guard bytes and perhaps beyond the buffer.
        return {ok, std::string(buffer.data(), capacity)};
    }
    return {ok, std::string(buffer.data())};
}

// Each test starts from a clean environment and the default launcher path.
class TemplateTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are constructed, so environment_guard_ has already saved
    // the variables that are removed here. Tests that need a variable set it themselves
    // afterwards.
    void SetUp() override {
        for (const char* name : TOUCHED_VARIABLES) unsetenv(name);
        set_program_path(DEFAULT_PROGRAM);
    }
    void TearDown() override { set_program_path(nullptr); }

private:
    // Being a member, it is constructed before SetUp and destroyed after TearDown, so it brackets
    // the changes that a test makes to the environment.
    EnvironmentGuard environment_guard_;
};

// A variable to set (value) or to leave unset (nullptr) before the expansion.
struct Setting {
    const char* name;
    // Not owned: the text must outlive the case, as the string literals used below do.
    const char* value;
};

// Settings are applied in order, on top of the environment that SetUp has emptied. Variables that
// are not listed therefore stay unset.
void apply(const std::vector<Setting>& environment) {
    for (const Setting& setting : environment) set_variable(setting.name, setting.value);
}

// One row of the tables below. The defaults describe a successful expansion with the default
// program and full capacity, so a row names just what differs. Designated initializers must follow
// the order of the fields, so moving a field means reordering the rows that use it.
struct Case {
    // Becomes part of the test's name, so it must be unique within its table and consist of
    // letters, digits and underscores.
    const char* label;
    std::string pattern;
    std::vector<Setting> environment = {};
    // nullptr stands for a program path that cannot be determined, which makes the {PROGRAM}
    // variables fail. An empty string is a different case: {PROGRAM} then expands to nothing.
    const char* program = DEFAULT_PROGRAM;
    // Counts the terminator: a capacity of 8 has room for seven characters.
    std::size_t capacity = PATH_CAPACITY;
    bool ok = true;
    // Compared on failure too, where it is the text written before the expansion gave up.
    std::string output = {};
};

// Without a name function GoogleTest would number the cases, and a failure would not tell which
// row it came from.
std::string case_label(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }
// Keeps test listings short: a pattern may hold thousands of bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Expands : public TemplateTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Expands, ToTheExpectedOutput) {
    const Case& c = GetParam();
    // Replaces the default path set by SetUp, so it has to come before the expansion.
    set_program_path(c.program);
    apply(c.environment);
    const Expansion result = expand(c.pattern, c.capacity);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.output, c.output);
    // Values handed in through the environment are only read, never replaced.
    for (const Setting& setting : c.environment) {
        // An entry with nullptr left its variable unset, so there is no handed-in value to compare
        // with.
        if (setting.value != nullptr) {
            EXPECT_STREQ(std::getenv(setting.name), setting.value) << setting.name;
        }
    }
}

// Far longer than the names of 1023 and 1024 bytes tested beside it. It is used closed, cut off by
// a new brace, and left open.
const std::string LONG_NAME(5000, 'A');

// An unknown name fails and leaves the text before its brace: "a{TMP}b" gives "a". A name that is
// not closed is dropped without failing, so "a{TEMP" also gives "a", but with success. An opening
// brace inside a name starts the name afresh: in "{ab{TEMP}" the "ab" is discarded and the result
// is "/tmp". A closing brace outside a name is ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Expands,
    ::testing::Values(
        Case{.label = "EmptyTemplate", .pattern = "", .output = ""},
        Case{.label = "LiteralTextOnly", .pattern = "/opt/data dir/x.y", .output = "/opt/data dir/x.y"},
        Case{
            .label = "TempLowerCase", .pattern = "{temp}", .environment = {{"TMPDIR", "/t"}}, .output = "/t"},
        Case{.label = "TempCapitalised",
             .pattern = "{Temp}",
             .environment = {{"TMPDIR", "/t"}},
             .output = "/t"},
        Case{.label = "EveryNameInAnyCase",
             .pattern = "{tEMP}|{pRoGrAm}|{program_base}|{Program_Dir}|{pid}|{Home}|{cache_DIR}|{random}|{"
                        "Time_Us}|{time}",
             .environment = {{"TMPDIR", "/t"},
                             {"MOLVEX_ONEFILE_PARENT", "7"},
                             {"HOME", "/h"},
                             {"XDG_CACHE_HOME", "/c"},
                             {"MOLVEX_ONEFILE_RANDOM", "R"},
                             {"MOLVEX_ONEFILE_TIME_US", "U"},
                             {"MOLVEX_ONEFILE_START", "S"}},
             .output = "/t|/opt/app/tool.bin|/opt/app/tool|/opt/app|7|/h|/c|R|U|S"},
        Case{.label = "EmptyNameFails", .pattern = "a{}b", .ok = false, .output = "a"},
        Case{.label = "UnknownNameFails", .pattern = "a{TMP}b", .ok = false, .output = "a"},
        Case{.label = "NameWithBlankFails", .pattern = "a{ TEMP}", .ok = false, .output = "a"},
        Case{.label = "NameWithSlashFails", .pattern = "a{TEMP/}", .ok = false, .output = "a"},
        Case{.label = "UnclosedNameDropped", .pattern = "a{TEMP", .output = "a"},
        Case{.label = "ReopenedNameDiscardsEarlierBytes", .pattern = "{ab{TEMP}", .output = "/tmp"},
        Case{.label = "StrayClosingBracesAreLiteral", .pattern = "}a}{TEMP}}", .output = "}a}/tmp}"},
        Case{.label = "Name1023BytesFails",
             .pattern = "x{" + std::string(1023, 'A') + "}",
             .ok = false,
             .output = "x"},
        Case{.label = "Name1024BytesFails",
             .pattern = "x{" + std::string(1024, 'A') + "}",
             .ok = false,
             .output = "x"},
        Case{.label = "OverlongNameFails", .pattern = "x{" + LONG_NAME + "}", .ok = false, .output = "x"},
        Case{.label = "OverlongNameDiscardedByNextBrace",
             .pattern = "x{" + LONG_NAME + "{TEMP}",
             .output = "x/tmp"},
        Case{.label = "OverlongNameUnclosed", .pattern = "x{" + LONG_NAME, .output = "x"}),
    case_label);

// Literal text that does not fit is cut and the expansion returns false. Room freed by shortening
// a value can be used again: with TMPDIR "/ab/" and capacity 6, the value takes 4 bytes, loses its
// slash, and "/x" then brings the text to 5 bytes plus the terminator. Likewise
// "/opt/app/tool.bin" fills capacity 18, is cut to 13 bytes, and ".log" makes it 17. The "/.cache"
// suffix behaves like a literal: at capacity 10 its last byte is lost.
INSTANTIATE_TEST_SUITE_P(
    Capacity, Expands,
    ::testing::Values(
        Case{.label = "EmptyTemplateCapacityOne", .pattern = "", .capacity = 1, .output = ""},
        Case{.label = "LiteralCapacityOne", .pattern = "a", .capacity = 1, .ok = false, .output = ""},
        Case{.label = "LiteralsFillCapacity", .pattern = "abcdefg", .capacity = 8, .output = "abcdefg"},
        Case{.label = "LiteralsOneOverCapacity",
             .pattern = "abcdefgh",
             .capacity = 8,
             .ok = false,
             .output = "abcdefg"},
        Case{.label = "ValueFillsCapacity", .pattern = "{TEMP}", .capacity = 5, .output = "/tmp"},
        Case{.label = "LiteralAfterFullValue",
             .pattern = "{TEMP}x",
             .capacity = 5,
             .ok = false,
             .output = "/tmp"},
        Case{.label = "SlashRemovalReturnsRoom",
             .pattern = "{TEMP}/x",
             .environment = {{"TMPDIR", "/ab/"}},
             .capacity = 6,
             .output = "/ab/x"},
        Case{.label = "SuffixCutReturnsRoom",
             .pattern = "{PROGRAM_BASE}.log",
             .capacity = 18,
             .output = "/opt/app/tool.log"},
        Case{.label = "DirectoryCutReturnsRoom",
             .pattern = "{PROGRAM_DIR}/x",
             .capacity = 18,
             .output = "/opt/app/x"},
        Case{.label = "CacheLiteralFits",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", "/ab"}},
             .capacity = 11,
             .output = "/ab/.cache"},
        Case{.label = "CacheLiteralLastByteOver",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", "/ab"}},
             .capacity = 10,
             .ok = false,
             .output = "/ab/.cach"}),
    case_label);

// Slash removal works on the end of the whole output and not just on the value: "a//" followed by
// TMPDIR "/" is "a///", which shrinks to "a", and "/b" then makes "a/b". This is also why an empty
// or root TMPDIR gives "/onefile_..." with a single slash. Published random and time values are
// taken as they are, without checks of length or format, and keep their trailing slashes; so does
// {PROGRAM}.
INSTANTIATE_TEST_SUITE_P(
    TempPidAndPublished, Expands,
    ::testing::Values(Case{.label = "TempDefault", .pattern = "{TEMP}", .output = "/tmp"},
                      Case{.label = "TempOneTrailingSlash",
                           .pattern = "{TEMP}",
                           .environment = {{"TMPDIR", "/var/tmp/"}},
                           .output = "/var/tmp"},
                      Case{.label = "TempTwoTrailingSlashes",
                           .pattern = "{TEMP}",
                           .environment = {{"TMPDIR", "/var/tmp//"}},
                           .output = "/var/tmp"},
                      Case{.label = "TempLeadingSlashesKept",
                           .pattern = "{TEMP}",
                           .environment = {{"TMPDIR", "//x//"}},
                           .output = "//x"},
                      Case{.label = "TempRelative",
                           .pattern = "{TEMP}",
                           .environment = {{"TMPDIR", "rel/dir/"}},
                           .output = "rel/dir"},
                      Case{.label = "TempEmptyRemovesEarlierSlash",
                           .pattern = "a/{TEMP}",
                           .environment = {{"TMPDIR", ""}},
                           .output = "a"},
                      Case{.label = "TempRootRemovesEarlierSlashes",
                           .pattern = "a//{TEMP}/b",
                           .environment = {{"TMPDIR", "/"}},
                           .output = "a/b"},
                      Case{.label = "BuiltInTemplateTempEmpty",
                           .pattern = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}",
                           .environment = {{"TMPDIR", ""},
                                           {"MOLVEX_ONEFILE_PARENT", "4242"},
                                           {"MOLVEX_ONEFILE_TIME_US", "000123"},
                                           {"MOLVEX_ONEFILE_RANDOM", "AbC-_"}},
                           .output = "/onefile_4242_000123_AbC-_"},
                      Case{.label = "BuiltInTemplateTempRoot",
                           .pattern = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}",
                           .environment = {{"TMPDIR", "/"},
                                           {"MOLVEX_ONEFILE_PARENT", "4242"},
                                           {"MOLVEX_ONEFILE_TIME_US", "000123"},
                                           {"MOLVEX_ONEFILE_RANDOM", "AbC-_"}},
                           .output = "/onefile_4242_000123_AbC-_"},
                      Case{.label = "PidLeadingZerosKept",
                           .pattern = "{PID}",
                           .environment = {{"MOLVEX_ONEFILE_PARENT", "0042"}},
                           .output = "0042"},
                      Case{.label = "PublishedRandomEmpty",
                           .pattern = "a{RANDOM}b",
                           .environment = {{"MOLVEX_ONEFILE_RANDOM", ""}},
                           .output = "ab"},
                      Case{.label = "PublishedRandomLong",
                           .pattern = "{RANDOM}",
                           .environment = {{"MOLVEX_ONEFILE_RANDOM", "longer than eleven bytes"}},
                           .output = "longer than eleven bytes"},
                      Case{.label = "PublishedTimeUsNotValidated",
                           .pattern = "{TIME_US}",
                           .environment = {{"MOLVEX_ONEFILE_TIME_US", "no digits"}},
                           .output = "no digits"},
                      Case{.label = "PublishedStartNotValidated",
                           .pattern = "{TIME}",
                           .environment = {{"MOLVEX_ONEFILE_START", "any text"}},
                           .output = "any text"},
                      Case{.label = "OnlyTempHomeCacheRemoveSlashes",
                           .pattern = "{TIME_US}|{RANDOM}|{TIME}|{PROGRAM}",
                           .environment = {{"MOLVEX_ONEFILE_TIME_US", "u/"},
                                           {"MOLVEX_ONEFILE_RANDOM", "r/"},
                                           {"MOLVEX_ONEFILE_START", "s/"}},
                           .program = "/p/",
                           .output = "u/|r/|s/|/p/"}),
    case_label);

// The ".bin" suffix is matched in either case and cut from the path alone: "a." followed by the
// path "bin" stays "a.bin", although the joined text ends in the suffix. {PROGRAM_DIR} keeps the
// slash of a root directory, so "x/" followed by "/" gives "x//", and a path without a slash gives
// ".". An empty path is accepted by {PROGRAM} and {PROGRAM_BASE} but makes {PROGRAM_DIR} fail.
INSTANTIATE_TEST_SUITE_P(
    ProgramPath, Expands,
    ::testing::Values(
        Case{.label = "Program", .pattern = "{PROGRAM}", .output = "/opt/app/tool.bin"},
        Case{.label = "ProgramBase", .pattern = "{PROGRAM_BASE}", .output = "/opt/app/tool"},
        Case{.label = "ProgramBaseUpperCaseSuffix",
             .pattern = "{PROGRAM_BASE}",
             .program = "/opt/app/TOOL.BIN",
             .output = "/opt/app/TOOL"},
        Case{.label = "ProgramBaseMixedCaseSuffix",
             .pattern = "{PROGRAM_BASE}",
             .program = "/opt/app/tool.BiN",
             .output = "/opt/app/tool"},
        Case{.label = "ProgramBaseWithoutSuffix",
             .pattern = "{PROGRAM_BASE}",
             .program = "/opt/app/tool",
             .output = "/opt/app/tool"},
        Case{.label = "ProgramBaseSuffixNotFinal",
             .pattern = "{PROGRAM_BASE}",
             .program = "/opt/app/tool.bin2",
             .output = "/opt/app/tool.bin2"},
        Case{.label = "ProgramBaseSuffixWithoutDot",
             .pattern = "{PROGRAM_BASE}",
             .program = "/opt/app/toolbin",
             .output = "/opt/app/toolbin"},
        Case{.label = "ProgramBaseThenLiteral",
             .pattern = "{PROGRAM_BASE}.log",
             .output = "/opt/app/tool.log"},
        Case{.label = "ProgramBaseWholePathIsSuffix",
             .pattern = "x{PROGRAM_BASE}y",
             .program = ".BIN",
             .output = "xy"},
        Case{.label = "ProgramBaseCutsOnlyThePath",
             .pattern = "a.{PROGRAM_BASE}",
             .program = "bin",
             .output = "a.bin"},
        Case{.label = "ProgramDir", .pattern = "{PROGRAM_DIR}", .output = "/opt/app"},
        Case{.label = "ProgramDirRoot", .pattern = "{PROGRAM_DIR}", .program = "/tool.bin", .output = "/"},
        Case{.label = "ProgramDirWithoutSlash",
             .pattern = "{PROGRAM_DIR}",
             .program = "tool.bin",
             .output = "."},
        Case{.label = "ProgramDirKeepsEarlierOutput",
             .pattern = "x/{PROGRAM_DIR}",
             .program = "/tool.bin",
             .output = "x//"},
        Case{.label = "ProgramUnreadable",
             .pattern = "a{PROGRAM}",
             .program = nullptr,
             .ok = false,
             .output = "a"},
        Case{.label = "ProgramBaseUnreadable",
             .pattern = "a{PROGRAM_BASE}",
             .program = nullptr,
             .ok = false,
             .output = "a"},
        Case{.label = "ProgramDirUnreadable",
             .pattern = "a{PROGRAM_DIR}",
             .program = nullptr,
             .ok = false,
             .output = "a"},
        Case{.label = "ProgramEmpty", .pattern = "a{PROGRAM}{PROGRAM_BASE}b", .program = "", .output = "ab"},
        Case{.label = "ProgramDirEmptyPathFails",
             .pattern = "a{PROGRAM_DIR}b",
             .program = "",
             .ok = false,
             .output = "a"}),
    case_label);

// XDG_CACHE_HOME counts just when it is absolute; a relative or empty value falls through to HOME
// plus "/.cache". A HOME that is set but empty is used as it is, so {CACHE_DIR} becomes "/.cache".
// Trailing slashes go before the suffix is added, which turns "/home/u//" into "/home/u/.cache"
// and "a/" with an empty HOME into "a/.cache".
INSTANTIATE_TEST_SUITE_P(
    HomeAndCache, Expands,
    ::testing::Values(
        Case{.label = "HomeTrailingSlash",
             .pattern = "{HOME}",
             .environment = {{"HOME", "/home/u/"}},
             .output = "/home/u"},
        Case{.label = "HomeEmpty", .pattern = "a/{HOME}/b", .environment = {{"HOME", ""}}, .output = "a/b"},
        Case{.label = "HomeRelative", .pattern = "{HOME}", .environment = {{"HOME", "rel"}}, .output = "rel"},
        Case{.label = "CacheFromHome",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", "/home/u"}},
             .output = "/home/u/.cache"},
        Case{.label = "CacheFromHomeWithSlash",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", "/home/u//"}},
             .output = "/home/u/.cache"},
        Case{.label = "CacheAbsoluteXdg",
             .pattern = "{CACHE_DIR}",
             .environment = {{"XDG_CACHE_HOME", "/c//"}, {"HOME", "/h"}},
             .output = "/c"},
        Case{.label = "CacheRelativeXdgIgnored",
             .pattern = "{CACHE_DIR}",
             .environment = {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/h"}},
             .output = "/h/.cache"},
        Case{.label = "CacheEmptyXdgIgnored",
             .pattern = "{CACHE_DIR}",
             .environment = {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
             .output = "/h/.cache"},
        Case{.label = "CacheHomeEmpty",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", ""}},
             .output = "/.cache"},
        Case{.label = "CacheHomeRoot",
             .pattern = "{CACHE_DIR}",
             .environment = {{"HOME", "/"}},
             .output = "/.cache"},
        Case{.label = "CacheHomeEmptyRemovesEarlierSlash",
             .pattern = "a/{CACHE_DIR}",
             .environment = {{"HOME", ""}},
             .output = "a/.cache"}),
    case_label);

// A case whose expansion must end the process through abort.
struct AbortCase {
    const char* label;
    std::string pattern;
    std::vector<Setting> environment = {};
    // Rows about a malformed parent id leave this at the default, so that lack of room cannot be
    // what ends the process.
    std::size_t capacity = PATH_CAPACITY;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.label; }

// Has no program or output to set: the default path from SetUp applies, and a process that aborts
// returns nothing to compare.
class Aborts : public TemplateTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(Aborts, WithSigabrt) {
    // Set before the death test, so that the child process which runs the expansion sees these
    // variables.
    apply(GetParam().environment);
    // The expansion runs in a child process, so its abort does not end the test program. If expand
    // returns normally instead, the child does not die from SIGABRT and the test fails.
    EXPECT_EXIT((void)expand(GetParam().pattern, GetParam().capacity), ::testing::KilledBySignal(SIGABRT),
                "");
}

// A value must be shorter than the room left, or the process aborts; it is not cut as literals
// are. "/tmp" aborts at capacity 4, and also at 6 after "ab". The length counts before any
// shortening: "/abc/" aborts at capacity 5 although "/abc" would fit, and {PROGRAM_DIR} aborts at
// 9 although "/opt/app" needs just that. The parent id must consist of digits, so an empty text, a
// sign, a blank or a letter aborts as well.
INSTANTIATE_TEST_SUITE_P(
    ValueOrParent, Aborts,
    ::testing::Values(
        AbortCase{.label = "ValueAsLongAsRemaining", .pattern = "{TEMP}", .capacity = 4},
        AbortCase{.label = "ValueAfterLiterals", .pattern = "ab{TEMP}", .capacity = 6},
        AbortCase{.label = "TempSlashesCountBeforeRemoval",
                  .pattern = "{TEMP}",
                  .environment = {{"TMPDIR", "/abc/"}},
                  .capacity = 5},
        AbortCase{.label = "ParentEmpty", .pattern = "{PID}", .environment = {{"MOLVEX_ONEFILE_PARENT", ""}}},
        AbortCase{.label = "ParentWithLetter",
                  .pattern = "{PID}",
                  .environment = {{"MOLVEX_ONEFILE_PARENT", "12a"}}},
        AbortCase{
            .label = "ParentNegative", .pattern = "{PID}", .environment = {{"MOLVEX_ONEFILE_PARENT", "-1"}}},
        AbortCase{.label = "ParentLeadingBlank",
                  .pattern = "{PID}",
                  .environment = {{"MOLVEX_ONEFILE_PARENT", " 1"}}},
        AbortCase{.label = "GeneratedRandom", .pattern = "{RANDOM}", .capacity = 11},
        AbortCase{.label = "GeneratedTimeUs", .pattern = "{TIME_US}", .capacity = 6},
        AbortCase{.label = "PublishedRandom",
                  .pattern = "{RANDOM}",
                  .environment = {{"MOLVEX_ONEFILE_RANDOM", "abc"}},
                  .capacity = 3},
        AbortCase{.label = "PublishedStart",
                  .pattern = "{TIME}",
                  .environment = {{"MOLVEX_ONEFILE_START", "123_456"}},
                  .capacity = 7},
        AbortCase{.label = "Program", .pattern = "{PROGRAM}", .capacity = 17},
        AbortCase{.label = "ProgramBaseWholePathCounted", .pattern = "{PROGRAM_BASE}", .capacity = 14},
        AbortCase{.label = "ProgramDirWholePathCounted", .pattern = "{PROGRAM_DIR}", .capacity = 9},
        AbortCase{.label = "HomeSlashesCountBeforeRemoval",
                  .pattern = "{HOME}",
                  .environment = {{"HOME", "/home/u/"}},
                  .capacity = 8},
        AbortCase{.label = "CacheAbsoluteXdg",
                  .pattern = "{CACHE_DIR}",
                  .environment = {{"XDG_CACHE_HOME", "/cache"}},
                  .capacity = 6},
        AbortCase{.label = "CacheInnerHome",
                  .pattern = "{CACHE_DIR}",
                  .environment = {{"HOME", "/abcdefghij"}},
                  .capacity = 11}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.label); });

using TemplateBehaviour = TemplateTest;

// The check for empty text is needed because all_of is true for an empty range.
bool is_decimal(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Eleven characters of the base64url alphabet; 64 bits leave four for the
// last character, so its two low bits are zero.
bool is_random_text(const std::string& text) {
    // The order matters for the next line: a character's position here is its six-bit value.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The characters at positions 0, 4, 8 and so on up to 60, which are the values with two zero
    // low bits. Ten characters carry 60 of the 64 bits, and the eleventh carries the other four.
    const std::string last = "AEIMQUYcgkosw048";
    // The length is compared first, so back() is not reached with an empty text.
    return text.size() == 11 && text.find_first_not_of(alphabet) == std::string::npos &&
           last.find(text.back()) != std::string::npos;
}

// "{TIME_US}_{RANDOM}": six digits, "_", the random text ("_" may occur in it too).
bool is_time_us_and_random(const std::string& text) {
    // 18 is 6 digits, the underscore and 11 random characters. Checking it first keeps the fixed
    // positions in range. The parts are taken by position because a search for "_" could be misled
    // by one in the random text.
    return text.size() == 18 && is_decimal(text.substr(0, 6)) && text[6] == '_' &&
           is_random_text(text.substr(7));
}

// SetUp has removed MOLVEX_ONEFILE_PARENT, so the expander has to fall back to its own process id.
TEST_F(TemplateBehaviour, PidWithoutParentIsTheProcessId) {
    EXPECT_EQ(expand("{PID}").output, std::to_string(getpid()));
}

TEST_F(TemplateBehaviour, BuiltInTemplateNamesAFreshDirectoryBelowTmp) {
    const Expansion result = expand("{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}");
    ASSERT_TRUE(result.ok);
    const std::string prefix = "/tmp/onefile_" + std::to_string(getpid()) + "_";
    // Must stop the test on a mismatch: the substr below throws if the output is shorter than the
    // prefix.
    ASSERT_EQ(result.output.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(is_time_us_and_random(result.output.substr(prefix.size()))) << result.output;
}

TEST_F(TemplateBehaviour, GeneratedTimeUsAndRandomArePublishedAndReused) {
    const Expansion first = expand("{TIME_US}_{RANDOM}");
    ASSERT_TRUE(first.ok);
    // Fatal, because the fixed offsets 6 and 7 below rely on this layout.
    ASSERT_TRUE(is_time_us_and_random(first.output)) << first.output;
    const std::string time_us = first.output.substr(0, 6);
    const std::string random = first.output.substr(7);
    EXPECT_STREQ(std::getenv("MOLVEX_ONEFILE_TIME_US"), time_us.c_str());
    EXPECT_STREQ(std::getenv("MOLVEX_ONEFILE_RANDOM"), random.c_str());
    // Both variables are now published, so a second expansion must repeat the text even though the
    // clock has moved on.
    EXPECT_EQ(expand("{TIME_US}_{RANDOM}").output, first.output);

    // Once the published text is gone, new random bytes are drawn.
    unsetenv("MOLVEX_ONEFILE_RANDOM");
    // MOLVEX_ONEFILE_TIME_US is still set, so the first six digits must stay the same while the
    // random part changes. This shows that the two values are published independently.
    const Expansion fresh = expand("{TIME_US}_{RANDOM}");
    ASSERT_TRUE(is_time_us_and_random(fresh.output)) << fresh.output;
    EXPECT_EQ(fresh.output.substr(0, 6), time_us);
    // With 64 random bits, the chance of drawing the same text twice is negligible.
    EXPECT_NE(fresh.output.substr(7), random);
}

TEST_F(TemplateBehaviour, GeneratedTimeUsKeepsLeadingZeros) {
    // Expand early in a second and check against the clock read on both
    // sides; retry when the expansion was not clearly inside the first
    // ten milliseconds of one second.
    for (int attempt = 0; attempt < 50; ++attempt) {
        timeval before{};
        do {
            // Polls the clock until it is 1000 to 4999 microseconds into a second. A value such as
            // 1234 must then appear as "001234", and at least 5 milliseconds remain for the
            // expansion before the limit checked below.
            gettimeofday(&before, nullptr);
        } while (before.tv_usec < 1000 || before.tv_usec >= 5000);
        // An earlier attempt has published its value, which would be reused here instead of a new
        // clock reading.
        unsetenv("MOLVEX_ONEFILE_TIME_US");
        const Expansion result = expand("{TIME_US}");
        timeval after{};
        gettimeofday(&after, nullptr);
        // Both conditions are needed: after a change of second the microseconds may be small
        // again, although the expansion could have read a large value before it.
        if (after.tv_sec != before.tv_sec || after.tv_usec >= 10000) continue;
        ASSERT_EQ(result.output.size(), 6u) << result.output;
        EXPECT_EQ(result.output.substr(0, 2), "00");
        // stol reads base 10 by default, so the leading zeros do not make the number octal.
        const long microseconds = std::stol(result.output);
        EXPECT_GE(microseconds, static_cast<long>(before.tv_usec));
        EXPECT_LE(microseconds, static_cast<long>(after.tv_usec));
        // One expansion inside the window settles the test; the other attempts exist for runs that
        // were delayed.
        return;
    }
    FAIL() << "no expansion fell into the first ten milliseconds of a second";
}

TEST_F(TemplateBehaviour, GeneratedTimeIsPublishedAndReused) {
    timeval before{};
    gettimeofday(&before, nullptr);
    // Using the variable twice in one template checks that the value is already shared within a
    // single expansion, and not just between calls.
    const Expansion first = expand("{TIME}|{TIME}");
    timeval after{};
    gettimeofday(&after, nullptr);
    ASSERT_TRUE(first.ok);

    const std::size_t bar = first.output.find('|');
    ASSERT_NE(bar, std::string::npos) << first.output;
    const std::string time = first.output.substr(0, bar);
    // Two separate clock readings would nearly always differ in their microseconds.
    EXPECT_EQ(first.output.substr(bar + 1), time);

    // Seconds, "_", microseconds, both without leading zeros.
    const std::size_t underscore = time.find('_');
    ASSERT_NE(underscore, std::string::npos) << time;
    const std::string seconds = time.substr(0, underscore);
    const std::string microseconds = time.substr(underscore + 1);
    // Also rules out empty parts, which the look at the first characters below depends on.
    ASSERT_TRUE(is_decimal(seconds) && is_decimal(microseconds)) << time;
    EXPECT_NE(seconds[0], '0') << time;
    // A lone "0" is allowed for a stamp on the full second. Unlike {TIME_US}, this part is not
    // padded: 42 microseconds is "42", not "000042".
    EXPECT_TRUE(microseconds == "0" || microseconds[0] != '0') << time;
    // The microseconds are a count and not decimal places, so "42" must add 0.000042 and not 0.42.
    // The bounds below are computed in the same way, so rounding cannot push a stamp outside them.
    const double stamp = std::stod(seconds) + std::stod(microseconds) / 1e6;
    EXPECT_GE(stamp, before.tv_sec + before.tv_usec / 1e6);
    EXPECT_LE(stamp, after.tv_sec + after.tv_usec / 1e6);

    EXPECT_STREQ(std::getenv("MOLVEX_ONEFILE_START"), time.c_str());
    EXPECT_EQ(expand("{TIME}").output, time);
}

TEST_F(TemplateBehaviour, HomeUnsetFallsBackToUserDatabase) {
    // HOME was removed by SetUp, so the expander has to look up the real user id just as this line
    // does.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr) GTEST_SKIP() << "the real user id has no user database entry";
    // Copied at once, because the entry lies in storage that a later getpwuid call, such as one
    // made during the expansion, may overwrite.
    std::string home = entry->pw_dir;
    while (!home.empty() && home.back() == '/') home.pop_back();

    // The expander removes trailing slashes, so the expected text had to lose them too; a home of
    // "/" gives just "|" here and "/.cache" below. The bar shows that literal text follows the
    // value directly.
    EXPECT_EQ(expand("{HOME}|").output, home + "|");
    EXPECT_EQ(expand("{CACHE_DIR}").output, home + "/.cache");
}

TEST_F(TemplateBehaviour, HomeUnsetWithoutUserDatabaseEntryFails) {
    // Changing to an arbitrary user id takes root rights, so an ordinary run skips this test.
    if (getuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a user database entry";
    constexpr uid_t UNKNOWN_UID = 54321;
    // The number has no meaning beyond being unused, which depends on the machine and is therefore
    // checked at run time. With an entry present, the expansions would find a home directory and
    // succeed.
    if (getpwuid(UNKNOWN_UID) != nullptr)
        GTEST_SKIP() << "uid " << UNKNOWN_UID << " has a user database entry";

    // The child gives up root for good, so only its exit code reports back:
    // 0 when both expansions failed and kept what came before the variable.
    EXPECT_EXIT(
        {
            if (setuid(UNKNOWN_UID) != 0) std::_Exit(10);
            char buffer[64];
            const bool home = expand_template(buffer, "a{HOME}", sizeof buffer);
            if (home || std::strcmp(buffer, "a") != 0) std::_Exit(11);
            const bool cache = expand_template(buffer, "b{CACHE_DIR}", sizeof buffer);
            if (cache || std::strcmp(buffer, "b") != 0) std::_Exit(12);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
