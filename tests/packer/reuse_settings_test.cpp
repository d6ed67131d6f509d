// molvex-pack --cache: the settings of reuse mode in the record of what it
// makes, the payload's content key, the check of the cache root template,
// and what --list shows of them.
#include "reuse_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "block_checksum.hpp"
#include "harness.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "reuse_format.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

// Other tests depend on these exact contents. The script is 19 bytes long and executable, the data
// file 10 bytes and not, and those sizes and flags appear again in the expected entry list and in
// the expected --list output. A change here means changing both.
void make_tree(const fs::path& root) {
    make_file(root / "app", "#!/bin/sh\necho app\n", EXECUTABLE);
    make_file(root / "share/data", "some data\n");
}

// A text field of the record up to its terminator; a field must hold one
// and nothing but zeros after it.
std::string text_field(const std::string& record, std::size_t offset, std::size_t size) {
    // The field is cut out at its full fixed size first, so the search for the zero byte cannot
    // run on into the next field and take that field's terminator for its own.
    std::string field = record.substr(offset, size);
    std::size_t end = field.find('\0');
    // EXPECT is used rather than ASSERT because GoogleTest's fatal assertions work only in
    // functions that return void. The explicit return below does the stopping, and hands back the
    // whole unterminated field.
    EXPECT_NE(end, std::string::npos) << "field at " << offset << " lacks its terminator";
    if (end == std::string::npos) return field;
    // A leftover byte after the terminator counts as a failure even though the text itself would
    // still read correctly.
    EXPECT_EQ(field.substr(end), std::string(size - end, '\0')) << "field at " << offset;
    return field.substr(0, end);
}

// The bytes that the hex digits `hex` write.
std::string hex_bytes(const std::string& hex) {
    std::string bytes;
    // Two digits make one byte, so "0aff" gives the bytes 0x0a and 0xff. The bound i + 1 < size
    // leaves out a lone last digit instead of reading a pair that is not there.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Reads the key back from the finished executable, so that tests compare what was really stored in
// the record.
std::string key_of(const fs::path& executable) {
    return text_field(record_of(executable), MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD);
}

// The content key of `payload` as sha256sum computes it.
std::string expected_key(const std::string& payload) {
    TempDir scratch;
    fs::path input = scratch.path() / "keyed";
    // The hash runs over the domain string directly followed by the payload. The key therefore
    // differs from the plain SHA-256 of the payload, which the record holds in a separate digest
    // field.
    write_file(input, std::string(CACHE_KEY_DOMAIN) + payload);
    // An outside program does the hashing, so an error in the packer's own hash code cannot show
    // up on both sides of the comparison and cancel out.
    Result sum = run(
        Launch{"/usr/bin/sha256sum", {"sha256sum", input.string()}, {"PATH=/usr/bin:/bin"}, std::nullopt});
    EXPECT_EQ(sum.exit_code(), 0) << sum.err;
    // sha256sum prints the hex digest first and the file name after it. Taking the first
    // CACHE_KEY_LENGTH characters yields the key and leaves the name, which lies in a random
    // scratch folder, out of it.
    return sum.out.substr(0, CACHE_KEY_LENGTH);
}

TEST(ReuseMode, TheKeyNamesThePayloadWhateverTheOutputIsCalled) {
    TempDir work;
    // The two payloads have the same entry name and flag, and contents of equal length ("one" and
    // "two"). Only the content bytes can make their keys differ.
    const std::string first = Payload().file("run", "one", ENTRY_FLAG_EXECUTABLE).bytes();
    const std::string second = Payload().file("run", "two", ENTRY_FLAG_EXECUTABLE).bytes();
    write_file(work.path() / "first", first);
    write_file(work.path() / "second", second);
    // The three names have different extensions or none, and all are packed from the same payload.
    // If the output's name entered the hash, their keys would differ.
    for (const char* out : {"a.run", "b.bin", "c"}) {
        Result packed =
            pack({"--cache", "--raw", (work.path() / "first").string(), "-o", (work.path() / out).string()});
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    }
    Result packed =
        pack({"--cache", "--raw", (work.path() / "second").string(), "-o", (work.path() / "d.run").string()});
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;

    const std::string key = key_of(work.path() / "a.run");
    EXPECT_EQ(key, expected_key(first));
    EXPECT_EQ(key_of(work.path() / "b.bin"), key);
    EXPECT_EQ(key_of(work.path() / "c"), key);
    EXPECT_EQ(key_of(work.path() / "d.run"), expected_key(second));
    // Guards the test itself: if both payloads had the same expected key, the comparisons above
    // could not tell one payload from the other.
    EXPECT_NE(expected_key(first), expected_key(second));
}

// One packer run and the text fields its record must then hold. Empty options select per-run mode,
// in which the cache name and template are not looked at on their own, as the whole rest of the
// record is compared instead.
struct RecordCase {
    const char* label;
    std::vector<std::string> options;
    std::string out_name;
    std::string cache_name;
    std::string cache_template;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type. Failures then show the label instead of a dump of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.label; }

class RecordFields : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordFields, HoldTheModeTheKeyTheNameAndTheTemplate) {
    const RecordCase& c = GetParam();
    TempDir work;
    make_tree(work.path() / "tree");
    fs::path out = work.path() / c.out_name;
    std::vector<std::string> args = c.options;
    // The case's options go first, then the tree and the output, so the same code serves both
    // modes: without options the packer gets just the tree and -o.
    args.insert(args.end(), {(work.path() / "tree").string(), "-o", out.string()});
    Result packed = pack(args);
    ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    // A successful run must also be silent: none of the templates used in these cases may cause a
    // warning.
    EXPECT_EQ(packed.err, "");

    const std::string record = record_of(out);
    EXPECT_EQ(record.substr(0, MOLVEX_RECORD_MAGIC_SIZE), MOLVEX_RECORD_MAGIC);
    // The size is stored as a little-endian 64-bit number. If the payload section cannot be read,
    // value_or makes the expected size 0, so a record with a real size fails here instead of the
    // test throwing.
    EXPECT_EQ(
        read_le64(reinterpret_cast<const unsigned char*>(record.data()) + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET),
        payload_section(out).value_or("").size());
    // Every record: the payload's SHA-256 and the packer's version.
    EXPECT_EQ(record.substr(MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD),
              hex_bytes(sha256_hex(payload_section(out).value_or(""))));
    EXPECT_EQ(text_field(record, MOLVEX_RECORD_PACKER_OFFSET, MOLVEX_RECORD_PACKER_FIELD),
              molvex::pack_config::VERSION);
    // The per-run branch builds the complete expected record from zeros and compares it in one go,
    // so a cache setting written by mistake in this mode is caught wherever it lands.
    if (c.options.empty()) {
        // Per-run mode: after the payload's size, only the stop settings
        // (the defaults: SIGINT, 5 s), the digest, the packer's version and
        // the checksum table's block size and byte count are not zero.
        std::string expected(MOLVEX_RECORD_SIZE, '\0');
        // Only the lowest byte of the grace period is set. The bytes after it stay zero from the
        // initial fill, which gives the little-endian number 5.
        expected.replace(MOLVEX_RECORD_GRACE_OFFSET, 1, "\5");
        // Division rounded up, since a last partial block needs a checksum too: a payload one byte
        // longer than a block counts as 2 blocks, one of exactly a block as 1, and an empty one as
        // 0.
        const std::uint64_t blocks =
            (payload_section(out).value_or("").size() + CHECK_BLOCK_SIZE - 1) / CHECK_BLOCK_SIZE;
        write_le32(reinterpret_cast<unsigned char*>(expected.data()) + MOLVEX_RECORD_CHECK_BLOCK_OFFSET,
                   CHECK_BLOCK_SIZE);
        write_le64(reinterpret_cast<unsigned char*>(expected.data()) + MOLVEX_RECORD_CHECK_TABLE_OFFSET,
                   blocks * CHECKSUM_FIELD);
        // The digest is copied from the record itself, which proves nothing here. It was already
        // compared with the payload's SHA-256 above, and copying it keeps it from disturbing the
        // comparison of the rest.
        expected.replace(MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD,
                         record.substr(MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD));
        // Replaces just as many bytes as the version has, so the expected string keeps its length
        // and the rest of the field stays zero.
        expected.replace(MOLVEX_RECORD_PACKER_OFFSET, molvex::pack_config::VERSION.size(),
                         molvex::pack_config::VERSION);
        // The comparison starts at the mode because the expected string has zeros in place of the
        // magic and the payload size, both checked separately above. It runs to the end, so a
        // record of another length fails as well.
        EXPECT_EQ(record.substr(MOLVEX_RECORD_MODE_OFFSET), expected.substr(MOLVEX_RECORD_MODE_OFFSET));
        return;
    }
    // Mode 1 is reuse, little-endian, and the four bytes after it must be zero. The explicit
    // length 8 is needed because a string built from the bare literal would end at its first zero
    // byte.
    EXPECT_EQ(record.substr(MOLVEX_RECORD_MODE_OFFSET, 8), std::string("\1\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(text_field(record, MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD),
              expected_key(payload_section(out).value_or("")));
    EXPECT_EQ(text_field(record, MOLVEX_RECORD_NAME_OFFSET, MOLVEX_RECORD_NAME_FIELD), c.cache_name);
    EXPECT_EQ(text_field(record, MOLVEX_RECORD_TEMPLATE_OFFSET, MOLVEX_RECORD_TEMPLATE_FIELD),
              c.cache_template);

    // The entry list behind the payload: its entries without their data.
    auto le64 = [](std::uint64_t value) {
        // The buffer is turned into a string with its size given, since the small numbers used
        // here contain zero bytes that would otherwise cut it short.
        unsigned char field[8];
        write_le64(field, value);
        return std::string(reinterpret_cast<const char*>(field), sizeof field);
    };
    // Each entry is its path, a zero byte, one flag byte and the 8-byte size; a single zero byte
    // ends the list. The total is 5 + 8 + 12 + 8 + 1 = 34 bytes. The lengths 5 and 12 are given
    // explicitly because the literals contain zero bytes, so they must be adjusted whenever a path
    // changes.
    const std::string expected_list = std::string("app\0\x01", 5) + le64(19) +
                                      std::string("share/data\0\0", 12) + le64(10) + std::string(1, '\0');
    EXPECT_EQ(
        read_le64(reinterpret_cast<const unsigned char*>(record.data()) + MOLVEX_RECORD_LIST_SIZE_OFFSET),
        expected_list.size());
    const std::string file = read_file(out);
    const std::string payload = payload_section(out).value_or("");
    std::size_t payload_at = file.find(payload);
    ASSERT_NE(payload_at, std::string::npos);
    // The list must begin at the very byte after the payload, with no padding between. Searching
    // for the payload finds that place without relying on the layout of what precedes it.
    EXPECT_EQ(file.substr(payload_at + payload.size(), expected_list.size()), expected_list);
}

// Exactly at the limit, so that the longest permitted name must still leave room for the
// terminator that text_field insists on.
const std::string LONGEST_NAME(CACHE_NAME_MAX, 'n');
// The slash counts toward the limit: one character plus CACHE_TEMPLATE_MAX - 1 gives exactly
// CACHE_TEMPLATE_MAX, and the template is still an absolute path.
const std::string LONGEST_TEMPLATE = "/" + std::string(CACHE_TEMPLATE_MAX - 1, 't');

// The default cache name is OUT without its last extension, so "my.app.x86_64" gives "my.app". By
// that rule "..run" would leave only ".", which makes it a good output name for showing that
// --cache-name replaces the derived one. The labels become parts of test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFields,
    testing::Values(
        RecordCase{"PerRun", {}, "app.run", "", ""},
        RecordCase{"DefaultTemplate", {"--cache"}, "app.run", "app", CACHE_DEFAULT_TEMPLATE},
        RecordCase{"NoExtension", {"--cache"}, "app", "app", CACHE_DEFAULT_TEMPLATE},
        RecordCase{
            "OnlyTheLastExtensionGoes", {"--cache"}, "my.app.x86_64", "my.app", CACHE_DEFAULT_TEMPLATE},
        RecordCase{"GivenTemplate",
                   {"--cache", "--cache-dir", "{home}/.apps/"},
                   "tool.bin",
                   "tool",
                   "{home}/.apps/"},
        RecordCase{"LongestNameAndTemplate",
                   {"--cache", "--cache-dir", LONGEST_TEMPLATE},
                   LONGEST_NAME + ".run",
                   LONGEST_NAME,
                   LONGEST_TEMPLATE},
        // A given name is taken as it is, extension and all,
        // whatever OUT is called.
        RecordCase{"GivenName",
                   {"--cache", "--cache-name", "vendorA.app"},
                   "app.run",
                   "vendorA.app",
                   CACHE_DEFAULT_TEMPLATE},
        RecordCase{"LongestGivenName",
                   {"--cache", "--cache-name=" + LONGEST_NAME},
                   "..run",
                   LONGEST_NAME,
                   CACHE_DEFAULT_TEMPLATE}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.label); });

TEST(ReuseMode, ListShowsTheCacheEntryAndExtractWorksAsForPerRun) {
    TempDir work;
    fs::path tree = work.path() / "tree";
    make_tree(tree);
    // The columns are type, flags, size and path, separated by tabs. They must agree with what
    // make_tree writes.
    const std::string entries = "file\t0x01\t19\tapp\nfile\t0x00\t10\tshare/data\n";
    struct {
        std::vector<std::string> options;
        // The root as --list must print it: still the template with its variables, not a path
        // expanded for whoever runs the command. The second case has a space in it, which is
        // printed without quoting.
        std::string cache_root;
    } cases[] = {{{"--cache"}, "{CACHE_DIR}/molvex-onefile"},
                 {{"--cache", "--cache-dir", "{HOME}/my apps"}, "{HOME}/my apps"}};
    for (const auto& c : cases) {
        // Both cases write to the same path, so the second run replaces the first output, and the
        // extraction after the loop works on the executable made with --cache-dir.
        fs::path out = work.path() / "app.run";
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {tree.string(), "-o", out.string()});
        ASSERT_EQ(pack(args).exit_code(), 0);
        Result listed = pack({"--list", out.string()});
        EXPECT_EQ(listed.exit_code(), 0) << listed.err;
        // The cache entry is the root, a slash, the cache name, a hyphen and the key. Here the
        // name is "app", from "app.run", and the key is read from the record, whose correctness
        // RecordFields checks.
        EXPECT_EQ(listed.out, expected_info(out,
                                            "# mode reuse, cache entry " + c.cache_root + "/app-" +
                                                key_of(out) + "\n# stop signal SIGINT, grace period 5 s\n",
                                            2) +
                                  entries);
    }
    fs::path unpacked = work.path() / "unpacked";
    Result extracted = pack({"--extract", (work.path() / "app.run").string(), unpacked.string()});
    EXPECT_EQ(extracted.exit_code(), 0) << extracted.err;
    EXPECT_EQ(read_file(unpacked / "share/data"), "some data\n");
    // Only the owner's execute bit is compared, so the test does not depend on the other
    // permission bits of the unpacked file.
    EXPECT_EQ(mode_of(unpacked / "app") & 0100, 0100u);
}

// A patch for a well-formed record: `bytes` overwrites the record from `offset` on, counted from
// the record's start, and `message` is the reason --list must then give.
struct DamageCase {
    const char* label;
    std::size_t offset;
    std::string bytes;
    std::string message;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedRecord : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedRecord, IsNamedByList) {
    const DamageCase& c = GetParam();
    TempDir work;
    make_tree(work.path() / "tree");
    fs::path out = work.path() / "app.run";
    ASSERT_EQ(pack({"--cache", (work.path() / "tree").string(), "-o", out.string()}).exit_code(), 0);
    std::string bytes = read_file(out);
    std::size_t record = bytes.find(MOLVEX_RECORD_MAGIC);
    ASSERT_NE(record, std::string::npos);
    // The magic has to occur just once in the whole executable. With a second occurrence the test
    // could patch bytes that are not the record and prove nothing.
    ASSERT_EQ(bytes.find(MOLVEX_RECORD_MAGIC, record + 1), std::string::npos);
    // Replaces as many bytes as it inserts, so the file keeps its length and everything behind the
    // patch stays where it was.
    bytes.replace(record + c.offset, c.bytes.size(), c.bytes);
    write_file(out, bytes);

    Result listed = pack({"--list", out.string()});
    EXPECT_EQ(listed.exit_code(), 1);
    // Nothing may reach standard output: the record has to be checked before the first line of the
    // listing is printed, so that a caller never gets half a listing.
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "molvex-pack: '" + out.string() + "': damaged record: " + c.message + "\n");
}

// The number cases write a little-endian 2, a value that neither the mode nor the stop signal
// field knows. The text cases fill a field to its last byte with a letter, leaving no zero byte in
// it. A reader without a check of its own would run on into the following fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedRecord,
    testing::Values(
        DamageCase{"UnknownMode", MOLVEX_RECORD_MODE_OFFSET, std::string("\2\0\0\0", 4),
                   "it names the unknown mode 2"},
        DamageCase{"UnknownStopSignal", MOLVEX_RECORD_STOP_SIGNAL_OFFSET, std::string("\2\0\0\0", 4),
                   "it names the unknown stop signal 2"},
        DamageCase{"KeyWithoutTerminator", MOLVEX_RECORD_KEY_OFFSET,
                   std::string(MOLVEX_RECORD_KEY_FIELD, 'k'), "its content key lacks its terminator"},
        DamageCase{"NameWithoutTerminator", MOLVEX_RECORD_NAME_OFFSET,
                   std::string(MOLVEX_RECORD_NAME_FIELD, 'n'), "its cache name lacks its terminator"},
        DamageCase{"TemplateWithoutTerminator", MOLVEX_RECORD_TEMPLATE_OFFSET,
                   std::string(MOLVEX_RECORD_TEMPLATE_FIELD, 't'),
                   "its cache root template lacks its terminator"},
        DamageCase{"PackerVersionWithoutTerminator", MOLVEX_RECORD_PACKER_OFFSET,
                   std::string(MOLVEX_RECORD_PACKER_FIELD, 'v'), "its packer version lacks its terminator"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

TEST(ReuseMode, WarnsOfRunUniqueVariablesInAnyCase) {
    TempDir work;
    make_tree(work.path() / "tree");
    // The spellings vary in case because the expander ignores case in variable names. The warning
    // must still quote the variable as the user typed it.
    for (const char* name : {"{PID}", "{time_us}", "{Random}", "{TIME}"}) {
        // The variable sits in the middle and the last component is the plain name "apps", so the
        // template passes the check for a folder of the cache's own and only the warning remains.
        const std::string cache_template = std::string("/var/cache/") + name + "/apps";
        Result packed = pack({"--cache", "--cache-dir", cache_template, (work.path() / "tree").string(), "-o",
                              (work.path() / "app.run").string()});
        // A warning does not fail the run: the executable is still made.
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        EXPECT_EQ(packed.err, "molvex-pack: warning: the cache root template '" + cache_template +
                                  "' uses '" + name +
                                  "', which differs from start to start: every start would unpack anew\n");
    }
}

// The template is checked for a typical user: what molvex-pack's own
// environment says does not count. Here it has a HOME and an
// XDG_CACHE_HOME that are relative (the default template would not be
// absolute for them) and published values that are not the launcher's, one
// of which the expander rejects by aborting. The output is the same, byte
// for byte, as from an ordinary environment.
TEST(ReuseMode, TheSameTreeGivesTheSameBytesWhateverThePackersEnvironment) {
    TempDir work, tmp_one, tmp_two;
    make_tree(work.path() / "tree");
    // The second output goes into a subfolder so that both files can be called one.run. The cache
    // name in the record comes from the output's file name, and different names would make the
    // bytes differ for a legitimate reason.
    fs::create_directories(work.path() / "sub");
    // Besides the variables, the two runs differ in how the tree is named (relative and absolute)
    // and in their temporary folders. None of this may leave a trace in the output.
    Result plain = pack({{"--cache", "tree", "-o", "one.run"}, {"HOME=/root"}, work.path()}, tmp_one.path());
    Result odd = pack({{"--cache", (work.path() / "tree").string(), "-o", "sub/one.run"},
                       {"HOME=relative", "XDG_CACHE_HOME=cache", "MOLVEX_ONEFILE_PARENT=12a",
                        "MOLVEX_ONEFILE_START=x", "MOLVEX_ONEFILE_TIME_US=y", "MOLVEX_ONEFILE_RANDOM=z"},
                       work.path()},
                      tmp_two.path());
    ASSERT_EQ(plain.exit_code(), 0) << plain.err;
    ASSERT_EQ(odd.exit_code(), 0) << odd.err;
    EXPECT_EQ(odd.err, "");
    // The comparison is made inside EXPECT_TRUE because EXPECT_EQ would print both executables in
    // full on a mismatch.
    EXPECT_TRUE(read_file(work.path() / "one.run") == read_file(work.path() / "sub/one.run"))
        << "the two executables differ";
}

// Sets the variables for the life of the object and then restores them.
class EnvironmentGuard {
public:
    // A value of nullopt means that the variable is to be unset. Name each variable once:
    // restoring runs in the same order as saving, so of two saved values for one name the later
    // would win.
    explicit EnvironmentGuard(const std::vector<std::pair<std::string, std::optional<std::string>>>& values) {
        for (const auto& [name, value] : values) {
            // getenv returns a pointer into the environment, which a later setenv may invalidate.
            // The old value is therefore copied into saved_ before the variable is changed.
            const char* old = std::getenv(name.c_str());
            // An unset variable is saved as nullopt and not as an empty string, since programs can
            // tell the two apart and the destructor has to bring back the right one.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    // Copying is ruled out because a copy would restore the variables a second time, at the end of
    // its own life, possibly while the original should still be in force.
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    // The 1 makes setenv replace an existing value; with 0 it would silently keep the old one.
    // Both calls change the whole process, so no other thread should be using the environment
    // meanwhile.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    // The values from before the guard, in the order in which they were given.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The packer's check expands with the launcher's own expander, in the
// typical environment, and leaves the packer's environment as it was.
TEST(CacheTemplateCheck, ExpandsForATypicalUserAndRestoresTheEnvironment) {
    // The values are chosen so that using them would show: each of HOME, XDG_CACHE_HOME and TMPDIR
    // points away from the typical user's folders expected below. The two unset variables test
    // that the check does not leave behind ones that it set for itself.
    const std::vector<std::pair<std::string, std::optional<std::string>>> environment = {
        {"HOME", "/root/"},
        {"XDG_CACHE_HOME", "/xdg"},
        {"TMPDIR", "/elsewhere"},
        {"MOLVEX_ONEFILE_PARENT", "0042"},
        {"MOLVEX_ONEFILE_TIME_US", std::nullopt},
        {"MOLVEX_ONEFILE_RANDOM", "given"},
        {"MOLVEX_ONEFILE_START", std::nullopt}};
    EnvironmentGuard guard(environment);
    // The typical user has the home /home/user and the program in /opt. With the output name
    // "tool.bin", {PROGRAM_BASE} is "/opt/tool", slash included, so "{TEMP}{PROGRAM_BASE}/cache"
    // becomes "/tmp" + "/opt/tool" + "/cache". An empty expansion marks the case whose result
    // changes from run to run.
    const std::pair<std::string, std::string> cases[] = {
        {"{CACHE_DIR}/molvex-onefile", "/home/user/.cache/molvex-onefile"},
        {"{TEMP}{PROGRAM_BASE}/cache", "/tmp/opt/tool/cache"},
        {"{PROGRAM_DIR}/.cache", "/opt/.cache"},
        {"/c/{time_us}{RANDOM}/x", ""},
    };
    for (const auto& [cache_template, expansion] : cases) {
        std::string expanded, err;
        std::vector<std::string> warnings;
        EXPECT_TRUE(molvex::check_cache_template(cache_template, "tool.bin", &expanded, &warnings, &err))
            << err;
        if (!expansion.empty()) {
            EXPECT_EQ(expanded, expansion);
            EXPECT_EQ(warnings, std::vector<std::string>{});
        } else {
            // Freshly generated values, not the published "given".
            EXPECT_EQ(expanded.size(), std::string("/c//x").size() + 6 + 11) << expanded;
            // One warning for {time_us} and one for {RANDOM}. The fixed text "/c//x" has 5
            // characters and the generated values add 6 and 11, so the path has 22. The 5
            // characters of "given" in place of either value would make it shorter.
            EXPECT_EQ(warnings.size(), 2u);
        }
    }
    // Compared with the values the guard set, not with those from before the test. The guard is
    // still alive here, so any difference comes from the check itself.
    for (const auto& [name, value] : environment) {
        const char* now = std::getenv(name.c_str());
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, value) << name;
    }
}

// A cache root must be a folder of the cache's own, since the launcher
// removes old entries from it. `refusal` is what follows the quoted
// template in the message, up to the advice that every such message ends
// with; empty for a template that is accepted.
struct RootCase {
    const char* label;
    std::string cache_template;
    std::string refusal;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.label; }

class CacheRoot : public testing::TestWithParam<RootCase> {};

// This refusal is about how the template is written, not where it leads. That is why "{CACHE_DIR}"
// gets this message, while "{HOME}/.cache", which names the same folder, gets the one from
// variables_folder.
const std::string NOT_ITS_OWN =
    "does not end in a folder name of its own (a last component without variables, other than '.' and "
    "'..'), so it may name a folder that other programs use";

// `expansion` is quoted just as the expander produced it, with any doubled slashes or dots still
// in it, although the comparison with the known folders sees through those.
std::string variables_folder(const std::string& expansion, const std::string& variable) {
    return "expands to '" + expansion + "' for a typical user, the folder of " + variable +
           ", which other programs use";
}

std::string system_folder(const std::string& expansion) {
    return "expands to '" + expansion + "' for a typical user, a system folder that other programs use";
}

TEST_P(CacheRoot, IsAFolderOfTheCachesOwn) {
    const RootCase& c = GetParam();
    std::string expanded, err;
    std::vector<std::string> warnings;
    const bool accepted =
        molvex::check_cache_template(c.cache_template, "tool.run", &expanded, &warnings, &err);
    // For an accepted template the expanded path is not examined here; CacheTemplateCheck covers
    // the expansion.
    if (c.refusal.empty()) {
        EXPECT_TRUE(accepted) << err;
        return;
    }
    EXPECT_FALSE(accepted) << expanded;
    EXPECT_EQ(err, "the cache root template '" + c.cache_template + "' " + c.refusal +
                       "; as the launcher removes old cache entries from its cache root, give the cache a "
                       "folder of its own below such a folder, e.g. '{CACHE_DIR}/myapp'");
    // A refused template yields only its error, with no warnings beside it.
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// Trailing slashes do not count: "{CACHE_DIR}/myapp/../" ends in "..". Folders are compared by
// where they lead, so "/home//user/./.cache/" is /home/user/.cache and "/etc/../run" is /run. Only
// the shared folder itself is refused, not what lies below it: "/var/cache" fails and
// "/var/cache/myapp" passes. "{CACHE_DIR}/cache-{PROGRAM_BASE}" shows why the last name may hold
// no variable: its value brings slashes of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheRoot,
    testing::Values(RootCase{"Default", CACHE_DEFAULT_TEMPLATE, ""},
                    RootCase{"HiddenFolderInHome", "{HOME}/.myapp-cache", ""},
                    RootCase{"TrailingSlashes", "{CACHE_DIR}/myapp//", ""},
                    RootCase{"BelowTheProgramsFolder", "{PROGRAM_DIR}/.cache", ""},
                    RootCase{"BelowASystemFolder", "/var/cache/myapp", ""},
                    RootCase{"VariablesBeforeTheLastName", "{TEMP}/{PROGRAM_BASE}/cache", ""},
                    // A "}" that closes no name is plain text to the expander.
                    RootCase{"LoneClosingBrace", "{CACHE_DIR}/my}app", ""},
                    RootCase{"NameOfThreeDots", "{CACHE_DIR}/...", ""}, RootCase{"Root", "/", NOT_ITS_OWN},
                    RootCase{"RootWithRepeatedSlashes", "///", NOT_ITS_OWN},
                    RootCase{"CacheDirItself", "{CACHE_DIR}", NOT_ITS_OWN},
                    RootCase{"HomeWithTrailingSlash", "{HOME}/", NOT_ITS_OWN},
                    RootCase{"ProgramDir", "{PROGRAM_DIR}", NOT_ITS_OWN},
                    RootCase{"VariableInTheLastName", "{CACHE_DIR}/cache-{PROGRAM_BASE}", NOT_ITS_OWN},
                    RootCase{"LowerCaseVariable", "/var/cache/{program_base}", NOT_ITS_OWN},
                    RootCase{"Dot", "{TEMP}/.", NOT_ITS_OWN},
                    RootCase{"DotDotWithTrailingSlash", "{CACHE_DIR}/myapp/../", NOT_ITS_OWN},
                    // The expander drops a name that is never closed, "/" and all: this
                    // one expands to "/srv/".
                    RootCase{"NameOpenAcrossTheLastSlash", "/srv/{x/myapp", NOT_ITS_OWN},
                    RootCase{"NameOpenAtTheEnd", "/var/cache/myapp{", NOT_ITS_OWN},
                    RootCase{"Temp", "/tmp", variables_folder("/tmp", "{TEMP}")},
                    RootCase{"Home", "/home/user", variables_folder("/home/user", "{HOME}")},
                    RootCase{"CacheDirSpelledOut", "{HOME}/.cache",
                             variables_folder("/home/user/.cache", "{CACHE_DIR}")},
                    RootCase{"CacheDirRoundAbout", "/home//user/./.cache/",
                             variables_folder("/home//user/./.cache/", "{CACHE_DIR}")},
                    RootCase{"ProgramDirSpelledOut", "/opt", variables_folder("/opt", "{PROGRAM_DIR}")},
                    RootCase{"VarCache", "/var/cache", system_folder("/var/cache")},
                    RootCase{"UsrWithTrailingSlashes", "/usr//", system_folder("/usr//")},
                    RootCase{"DevShm", "/dev/shm", system_folder("/dev/shm")},
                    RootCase{"RunThroughDotDot", "/etc/../run", system_folder("/etc/../run")}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.label); });

}  // namespace
