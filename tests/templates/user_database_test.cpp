/*
 * Checks which home directory home_from_password_file takes from a passwd-style file for a given
 * uid. The parameterized test writes a case's text to a temporary file, looks the uid up, removes
 * the file and then compares the outcome and, for a found entry, the home. The table covers
 * skipped lines, field parsing, long input and the limit of the caller's buffer; a separate test
 * covers a path that does not exist.
 */
#include "user_database.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct LookupCase {
    const char* label;
    // Holds the exact bytes of the file; a std::string built with a length can carry a NUL inside.
    std::string file;
    uid_t uid;
    HomeLookup result;
    std::string home;  // when found
    // Counts the terminating NUL: with 5, "/abc" fits and "/abcd" is too long. Keep it within the
    // 4096 bytes of the test's buffer.
    std::size_t capacity = 4096;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.label; }

class PasswordFile : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PasswordFile, GivesTheHomeOfTheFirstWellFormedEntry) {
    const LookupCase& c = GetParam();
    // The process id keeps test processes running at the same time off each other's file.
    const fs::path path = fs::temp_directory_path() / ("molvex-passwd-" + std::to_string(getpid()));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the lookup opens it.
    std::ofstream(path, std::ios::binary) << c.file;
    char home[4096];
    const HomeLookup result = home_from_password_file(path.c_str(), c.uid, home, c.capacity);
    // Removed before the assertion, because a failing ASSERT_EQ returns at once and would leave
    // the file behind.
    fs::remove(path);
    ASSERT_EQ(result, c.result);
    // The buffer starts uninitialized, so it is read only after a lookup that reports a home.
    if (result == HomeLookup::found) {
        EXPECT_EQ(std::string(home), c.home);
    }
}

// 5001 bytes with the slash, more than the default capacity of 4096.
const std::string LONG_HOME = "/" + std::string(5000, 'h');

// The labels become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordFile,
    ::testing::Values(
        LookupCase{"Plain", "root:x:0:0:root:/root:/bin/sh\nu:x:1000:1000::/home/u:/bin/sh\n", 1000,
                   HomeLookup::found, "/home/u"},
        LookupCase{"FirstOfTwoEntries", "a:x:7:7::/first:\nb:x:7:7::/second:\n", 7, HomeLookup::found,
                   "/first"},
        LookupCase{"NoShellField", "u:x:5:5:gecos:/h5", 5, HomeLookup::found, "/h5"},
        LookupCase{"NoNewlineAtTheEnd", "u:x:5:5::/h5:/bin/sh", 5, HomeLookup::found, "/h5"},
        LookupCase{"EmptyHomeAsItStands", "u:x:5:5:::/bin/sh\n", 5, HomeLookup::found, ""},
        LookupCase{"RelativeHomeAsItStands", "u:x:5:5::rel:\n", 5, HomeLookup::found, "rel"},
        LookupCase{"LeadingBlanksSkipped", "  \tu:x:5:5::/h:\n", 5, HomeLookup::found, "/h"},
        LookupCase{"CommentsAndBlankLinesSkipped", "# u:x:5:5::/no:\n\n   \nu:x:5:5::/yes:\n", 5,
                   HomeLookup::found, "/yes"},
        LookupCase{"CompatibilityLinesSkipped", "+u:x:5:5::/no:\n-u:x:5:5::/no:\nu:x:5:5::/yes:\n", 5,
                   HomeLookup::found, "/yes"},
        LookupCase{"UidIsAWholeField", "a:x:15:5::/fifteen:\nb:x:1:5::/one:\n", 1, HomeLookup::found, "/one"},
        LookupCase{"LeadingZeros", "u:x:007:5::/h:\n", 7, HomeLookup::found, "/h"},
        LookupCase{"MalformedUidSkipped", "a:x:5a:5::/no:\nb:x: 5:5::/no:\nc:x::5::/no:\nd:x:5:5::/yes:\n", 5,
                   HomeLookup::found, "/yes"},
        LookupCase{"MalformedGidSkipped", "a:x:5:x::/no:\nb:x:5:::/no:\nc:x:5:6::/yes:\n", 5,
                   HomeLookup::found, "/yes"},
        LookupCase{"UidPast32BitsSkipped", "a:x:4294967301:5::/no:\nb:x:5:5::/yes:\n", 5, HomeLookup::found,
                   "/yes"},
        LookupCase{"HighestUid", "u:x:4294967294:5::/h:\n", 4294967294u, HomeLookup::found, "/h"},
        LookupCase{"EntryWithoutHomeSkipped", "a:x:5:5\nb:x:5:5:gecos\nc:x:5:5::/yes\n", 5, HomeLookup::found,
                   "/yes"},
        LookupCase{"NulByteSkipsTheLine", std::string("a:x:5:5::/n\0o:\nb:x:5:5::/yes:\n", 28), 5,
                   HomeLookup::found, "/yes"},
        LookupCase{
            "LongLinesOfOthersPassThrough",
            "a:x:1:1:" + std::string(20000, 'g') + ":/a:\nu:x:5:5::/h:" + std::string(9000, 's') + "\n", 5,
            HomeLookup::found, "/h"},
        LookupCase{"HomeAcrossReadChunks", std::string(4090, '#') + "\nu:x:5:5::/home/spans/the/chunk:\n", 5,
                   HomeLookup::found, "/home/spans/the/chunk"},
        LookupCase{"NoEntry", "root:x:0:0::/root:\n", 5, HomeLookup::missing, ""},
        LookupCase{"EmptyFile", "", 5, HomeLookup::missing, ""},
        LookupCase{"HomeTooLong", "u:x:5:5::" + LONG_HOME + ":\n", 5, HomeLookup::too_long, ""},
        LookupCase{"HomeJustFits", "u:x:5:5::/abc:\n", 5, HomeLookup::found, "/abc", 5},
        LookupCase{"HomeOneByteOver", "u:x:5:5::/abcd:\n", 5, HomeLookup::too_long, "", 5}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.label); });

TEST(PasswordFile, MissingFileIsNoEntry) {
    char home[64];
    EXPECT_EQ(home_from_password_file("/nonexistent/passwd", 0, home, sizeof home), HomeLookup::missing);
}

}  // namespace
