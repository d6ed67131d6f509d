// molvex-pack --verify and --info: packed executables intact, cut short and
// changed byte by byte, and records of earlier and later versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error_text.hpp"
#include "harness.hpp"
#include "pack_config.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"
#include "payload_symbols.h"
#include "reuse_format.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::test;

// A std::string, so that it can serve as a value in the map of placeholders that Verify fills in.
const std::string VERSION(molvex::pack_config::VERSION);

// Later expectations rest on this content. The script is 10 + 9 = 19 bytes and the data file 10,
// the sizes in ENTRIES, and the cases that change the payload search for "some data" and
// "share/data". The folder share gets no entry of its own, which leaves three entries.
void make_tree(const fs::path& root) {
    make_file(root / "app", "#!/bin/sh\necho app\n", EXECUTABLE);
    make_file(root / "share/data", "some data\n");
    make_link(root / "share/link", "data");
}

// What --list prints after its header lines: kind, flags, size and name, separated by tabs. A link
// has "-" for its size and shows its target. A change to make_tree needs the same change here.
const std::string ENTRIES =
    "file\t0x01\t19\tapp\n"
    "file\t0x00\t10\tshare/data\n"
    "link\t0x02\t-\tshare/link -> data\n";

// A packed executable and the places in it that the cases below change.
struct Packed {
    // The whole file. The offsets below count from its first byte, so they also hold in a copy
    // whose length up to that place is unchanged.
    std::string bytes;
    std::uint64_t payload_offset = 0;
    std::uint64_t payload_size = 0;
    std::size_t record = 0;  // the record's offset in the file
};

// Reads the file into memory, so the result outlives the file. The two checks on the magic make
// sure that it occurs exactly once; a second occurrence could make the cases change bytes that are
// not the record. A missing payload section gives size 0 here and not a failure.
Packed packed_from(const fs::path& file) {
    Packed packed;
    packed.bytes = read_file(file);
    packed.payload_offset = section_offset(file, ".lrodata");
    packed.payload_size = payload_section(file).value_or("").size();
    packed.record = packed.bytes.find(MOLVEX_RECORD_MAGIC);
    EXPECT_NE(packed.record, std::string::npos);
    EXPECT_EQ(packed.bytes.find(MOLVEX_RECORD_MAGIC, packed.record + 1), std::string::npos);
    return packed;
}

// The tree packed once in per-run mode and once in reuse mode, for every
// case.
const Packed& packed(bool reuse) {
    // A static local is initialized once, on the first call, so the tree is packed twice per
    // process however many cases run. The cases share the result and must change copies of it.
    static const std::vector<Packed> both = [] {
        TempDir work;
        make_tree(work.path() / "tree");
        std::vector<Packed> made;
        for (bool cache : {false, true}) {
            // Both modes write to the same path; the first file is already in memory when the
            // second replaces it. The name matters: in reuse mode the cache entry is called "app-"
            // plus the key, which OlderRecords expects.
            fs::path out = work.path() / "app.run";
            std::vector<std::string> args;
            if (cache) args.push_back("--cache");
            args.insert(args.end(), {(work.path() / "tree").string(), "-o", out.string()});
            Result result = pack(args);
            EXPECT_EQ(result.exit_code(), 0) << result.err;
            made.push_back(packed_from(out));
        }
        return made;
    }();
    // The order follows the loop above: index 0 is the per-run file, index 1 the one packed with
    // --cache.
    return both[reuse ? 1 : 0];
}

std::string hex(const std::string& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    // The bytes are taken as unsigned. Where char is signed, 0xcc would be -52 and its shift by 4
    // a negative index; as unsigned it gives 12 twice, thus "cc".
    for (unsigned char byte : bytes) {
        text += HEX[byte >> 4];
        text += HEX[byte & 0xf];
    }
    return text;
}

// XOR with a nonzero value is certain to change the byte and keeps the file's length, so the
// recorded offsets still hold. The "s" of "some data" (0x73) becomes "S" (0x53).
void flip(std::string& bytes, std::size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x20); }

struct Change {
    const char* label;
    bool reuse;
    // Gets the copy to alter and the unchanged original with its offsets. Null leaves the file
    // intact.
    std::function<void(std::string& bytes, const Packed& packed)> change;
    // The exit code that --verify must give; it also selects how `said` is compared, as a whole
    // for 0 and as a part otherwise.
    int status;
    // All of standard output for status 0, else a part of standard error.
    // {FILE} is the file; {DIGEST} the digest of the payload as packed,
    // {ACTUAL} that of the changed file's payload and {RECORDED} the one in
    // its record; {VERSION} this molvex-pack's.
    std::string said;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter instead
// of a dump of the struct's bytes.
void PrintTo(const Change& c, std::ostream* os) { *os << c.label; }

class Verify : public testing::TestWithParam<Change> {};

// Writes a changed copy of a packed file, fills the placeholders of the expected text with values
// computed here from the bytes, and compares them with what --verify reports. The digests are thus
// worked out independently of molvex-pack.
TEST_P(Verify, ChecksTheFileAgainstItsRecord) {
    const Change& c = GetParam();
    const Packed& original = packed(c.reuse);
    std::string bytes = original.bytes;
    // Calling an empty std::function would throw, hence the test for the intact cases.
    if (c.change) c.change(bytes, original);
    TempDir work;
    const fs::path file = work.path() / "changed.run";
    write_file(file, bytes);

    // The bytes at `offset` in the changed file, if it still has them.
    auto part = [&](std::uint64_t offset, std::uint64_t size) {
        // Gives an empty string for a range that a shortened file no longer holds in full; substr
        // alone would throw when the offset lies past the end, as it does for a payload beyond a
        // file cut to 100 bytes.
        return offset + size <= bytes.size() ? bytes.substr(offset, size) : std::string();
    };
    // The last two values come from the changed bytes. With changed data {ACTUAL} departs from
    // {DIGEST} and {RECORDED} equals it; with a changed recorded digest it is the other way round.
    std::map<std::string, std::string> values = {
        {"{FILE}", file.string()},
        {"{VERSION}", VERSION},
        {"{DIGEST}", sha256_hex(original.bytes.substr(original.payload_offset, original.payload_size))},
        {"{ACTUAL}", sha256_hex(part(original.payload_offset, original.payload_size))},
        {"{RECORDED}", hex(part(original.record + MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD))},
    };
    std::string said = c.said;
    for (const auto& [name, value] : values) {
        // Searches from the start after each replacement until the name is gone, so a placeholder
        // may occur more than once. No value may contain its own placeholder, or this would not
        // end.
        for (std::size_t at; (at = said.find(name)) != std::string::npos;)
            said.replace(at, name.size(), value);
    }

    Result verified = pack({"--verify", file.string()});
    EXPECT_EQ(verified.exit_code(), c.status) << verified.err;
    if (c.status == 0) {
        EXPECT_EQ(verified.out, said);
        EXPECT_EQ(verified.err, "");
    } else {
        EXPECT_EQ(verified.out, "");
        EXPECT_TRUE(verified.err.starts_with("molvex-pack: '" + file.string() + "'")) << verified.err;
        EXPECT_NE(verified.err.find(said), std::string::npos) << verified.err << "\nwanted: " << said;
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_TRUE(verified.err.ends_with("\n") && verified.err.find('\n') == verified.err.size() - 1)
            << verified.err;
    }
}

// The complete output for an intact file, compared for equality.
const std::string INTACT = "{FILE}: intact, payload sha256 {DIGEST}, packed by molvex-pack {VERSION}\n";
// Like the other error texts, this begins with the quote that closes the file's name in
// "molvex-pack: 'FILE'", which ties the reason directly to the name.
const std::string CHANGED_PAYLOAD =
    "': its payload's sha256 is {ACTUAL}, not the {RECORDED} recorded when it was packed\n";
// Stops before the sizes, which differ with the place of the cut.
const std::string INCOMPLETE = "' is incomplete: it has ";
const std::string OUTSIDE_CHANGED = "': the SHA-1 of everything but its payload is ";

// The offset of `text` in the payload of `packed`, in the file.
std::size_t in_payload(const std::string& bytes, const Packed& packed, const std::string& text) {
    // Starts at the payload, so an equal text earlier in the file is not taken. If the text is
    // missing, find returns npos, the largest value, and the check below fails as it does for a
    // match behind the payload.
    std::size_t at = bytes.find(text, packed.payload_offset);
    EXPECT_LT(at, packed.payload_offset + packed.payload_size) << text;
    return at;
}

// The labels become test names, so they must be unique and made of letters and digits. Apart from
// the cuts and the bare payload, the changes keep the file's length, so that a case meets the
// check it is meant for and not the one for incomplete files.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verify,
    testing::Values(
        Change{"PerRunIntact", false, nullptr, 0, INTACT}, Change{"ReuseIntact", true, nullptr, 0, INTACT},
        Change{"CutInsideThePayload", false,
               [](std::string& b, const Packed& p) { b.resize(p.payload_offset + p.payload_size / 2); }, 1,
               INCOMPLETE},
        Change{"CutOneByteShort", true, [](std::string& b, const Packed&) { b.pop_back(); }, 1, INCOMPLETE},
        Change{"CutInsideTheHeaders", false, [](std::string& b, const Packed&) { b.resize(100); }, 1,
               INCOMPLETE},
        Change{"DataChanged", false,
               [](std::string& b, const Packed& p) { flip(b, in_payload(b, p, "some data")); }, 1,
               CHANGED_PAYLOAD},
        Change{"DataChangedInReuseMode", true,
               [](std::string& b, const Packed& p) { flip(b, in_payload(b, p, "some data")); }, 1,
               CHANGED_PAYLOAD},
        Change{"NameChanged", false,
               [](std::string& b, const Packed& p) { flip(b, in_payload(b, p, "share/data")); }, 1,
               CHANGED_PAYLOAD},
        // The entry list no longer matches before the digest is compared.
        Change{"NameChangedInReuseMode", true,
               [](std::string& b, const Packed& p) { flip(b, in_payload(b, p, "share/data")); }, 1,
               "': its entry list does not match its payload\n"},
        Change{"EntryListChanged", true,
               [](std::string& b, const Packed& p) {
                   // In reuse mode the entry list follows the payload and repeats its names.
                   // Searching from the payload's end finds the name in the list and leaves the
                   // payload as it was.
                   flip(b, b.find("share/data", p.payload_offset + p.payload_size));
               },
               1, "': its entry list does not match its payload\n"},
        // The payload is intact: its digest matches, its table does not.
        Change{"ChecksumTableChanged", false,
               [](std::string& b, const Packed& p) { flip(b, p.payload_offset + p.payload_size + 3); }, 1,
               "': its checksum table does not match its payload\n"},
        Change{"ChecksumTableChangedInReuseMode", true,
               [](std::string& b, const Packed& p) {
                   // In reuse mode the order is payload, entry list, checksum table, so the list's
                   // size from the record is needed to reach the table. In per-run mode the table
                   // follows the payload directly, as the case above uses it.
                   const std::uint64_t list = read_le64(reinterpret_cast<const unsigned char*>(b.data()) +
                                                        p.record + MOLVEX_RECORD_LIST_SIZE_OFFSET);
                   // Six bytes into the table, past the whole entry list.
                   flip(b, p.payload_offset + p.payload_size + list + 6);
               },
               1, "': its checksum table does not match its payload\n"},
        Change{"RecordedDigestChanged", false,
               [](std::string& b, const Packed& p) { flip(b, p.record + MOLVEX_RECORD_DIGEST_OFFSET + 5); },
               1, CHANGED_PAYLOAD},
        Change{"UnknownMode", true,
               [](std::string& b, const Packed& p) { b[p.record + MOLVEX_RECORD_MODE_OFFSET] = 2; }, 1,
               "': damaged record: it names the unknown mode 2\n"},
        Change{
            "PayloadSizeChanged", false,
            [](std::string& b, const Packed& p) { b[p.record + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET + 1] ^= 1; },
            1, "': damaged record: it gives the payload "},
        // The length field's last byte: the payload no longer reads whole.
        Change{"PayloadDamaged", false,
               [](std::string& b, const Packed& p) { b[p.payload_offset + p.payload_size - 1] = 1; }, 1,
               "': damaged payload: offset "},
        // Outside the payload, only the build id covers the file.
        Change{"GracePeriodChanged", false,
               [](std::string& b, const Packed& p) { b[p.record + MOLVEX_RECORD_GRACE_OFFSET] ^= 1; }, 1,
               OUTSIDE_CHANGED},
        Change{"PackerVersionChanged", true,
               [](std::string& b, const Packed& p) { b[p.record + MOLVEX_RECORD_PACKER_OFFSET] ^= 1; }, 1,
               OUTSIDE_CHANGED},
        Change{
            "LauncherBytesBeforeTheRecordChanged", false,
            [](std::string& b, const Packed& p) { b.replace(p.record - 4096, 16, std::string(16, '\xcc')); },
            1, OUTSIDE_CHANGED},
        Change{"ContentKeyChanged", true,
               [](std::string& b, const Packed& p) { b[p.record + MOLVEX_RECORD_KEY_OFFSET + 3] ^= 1; }, 1,
               "': its cache key is "},
        Change{"SectionHeadersChanged", false, [](std::string& b, const Packed&) { b[b.size() - 1] ^= 1; }, 1,
               OUTSIDE_CHANGED},
        Change{"PayloadFile", false,
               [](std::string& b, const Packed& p) { b = b.substr(p.payload_offset, p.payload_size); }, 1,
               "': a payload file holds no record to verify it against"}),
    [](const testing::TestParamInfo<Change>& info) { return std::string(info.param.label); });

TEST(Info, ShowsTheRecordAndWherePayloadAndDigestLie) {
    TempDir work;
    make_tree(work.path() / "tree");
    // The two names differ so that the cache entry, expected as "cached-" plus the key, is seen to
    // take its name from the packed file.
    const fs::path per_run = work.path() / "app.run", reuse = work.path() / "cached.run",
                   payload = work.path() / "app.payload";
    ASSERT_EQ(pack({(work.path() / "tree").string(), "-o", per_run.string()}).exit_code(), 0);
    // Stop settings other than the defaults, against the per-run file above, which is packed
    // without them and must show SIGINT and 5 s.
    ASSERT_EQ(pack({"--cache", "--stop-signal", "received", "--grace-period", "none",
                    (work.path() / "tree").string(), "-o", reuse.string()})
                  .exit_code(),
              0);
    ASSERT_EQ(pack({"--payload-only", (work.path() / "tree").string(), "-o", payload.string()}).exit_code(),
              0);
    const std::string record = record_of(reuse);
    // The key ends at a zero byte in its field. find returns a position in the whole record, so
    // the field's offset is subtracted to get the length.
    const std::string key = record.substr(
        MOLVEX_RECORD_KEY_OFFSET, record.find('\0', MOLVEX_RECORD_KEY_OFFSET) - MOLVEX_RECORD_KEY_OFFSET);

    // A payload file has neither mode nor stop settings to show. It is payload from its first byte
    // to its last, hence offset 0, the file's own size and the digest of the whole file.
    const struct {
        fs::path file;
        std::string expected;
    } cases[] = {
        {per_run,
         expected_info(per_run,
                       "# mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\n"
                       "# stop signal SIGINT, grace period 5 s\n",
                       3)},
        {reuse, expected_info(reuse,
                              "# mode reuse, cache entry {CACHE_DIR}/molvex-onefile/cached-" + key +
                                  "\n# stop signal received, grace period none\n",
                              3)},
        {payload, "# payload " + molvex::readable_size(fs::file_size(payload)) +
                      " at offset 0 in the file, 3 entries\n# payload sha256 " +
                      sha256_hex(read_file(payload)) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Result info = pack({"--info", c.file.string()});
        EXPECT_EQ(info.exit_code(), 0) << info.err;
        EXPECT_EQ(info.out, c.expected);
        EXPECT_EQ(info.err, "");
    }

    // As --help says: the payload's bytes cut out of the file with the
    // offset and size that --info shows give the digest it shows.
    const std::uint64_t offset = section_offset(per_run, ".lrodata");
    const std::uint64_t size = payload_section(per_run).value_or("").size();
    // The file's path is passed as $0 and quoted in the script, so its characters are not read as
    // shell syntax.
    Result sum = run(Launch{"/bin/sh",
                            {"sh", "-c",
                             "tail -c +$((" + std::to_string(offset) + " + 1)) \"$0\" | head -c " +
                                 std::to_string(size) + " | sha256sum",
                             per_run.string()},
                            {"PATH=/usr/bin:/bin"},
                            std::nullopt});
    // A pipeline's status is that of its last command, here sha256sum.
    EXPECT_EQ(sum.exit_code(), 0) << sum.err;
    // sha256sum prints 64 hex digits and then a name; the digits alone are compared.
    EXPECT_NE(pack({"--info", per_run.string()}).out.find("# payload sha256 " + sum.out.substr(0, 64) + "\n"),
              std::string::npos);
}

// A freshly packed executable with its record rewritten to `version` by
// `rewrite`, written to `file`.
void with_record(const Packed& packed, const fs::path& file, std::uint32_t version,
                 const std::function<void(unsigned char* record)>& rewrite = nullptr) {
    // Works on a copy, since the reuse file is shared with the Verify cases. The pointer below
    // stays valid because the string is not resized while it is in use.
    std::string bytes = packed.bytes;
    auto* record = reinterpret_cast<unsigned char*>(bytes.data() + packed.record);
    // Changes the version number alone; what else the older layout had different is up to
    // `rewrite`.
    write_le32(record + MOLVEX_RECORD_VERSION_OFFSET, version);
    if (rewrite) rewrite(record);
    write_file(file, bytes);
}

// Before version 4 a record held neither digest nor packer version.
void zero_digest_and_packer(unsigned char* record) {
    std::fill_n(record + MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD, 0);
    std::fill_n(record + MOLVEX_RECORD_PACKER_OFFSET, MOLVEX_RECORD_PACKER_FIELD, 0);
}

// An older record must still be good for --list and --info, with the same header from both, while
// --verify must refuse it for want of a digest.
TEST(OlderRecords, AreReadByTheirOwnLayoutButCannotBeVerified) {
    TempDir work;
    make_tree(work.path() / "tree");
    // Stop settings other than the defaults, which a version 2 record,
    // without them, must show instead.
    const fs::path source = work.path() / "app.run";
    ASSERT_EQ(pack({"--stop-signal", "received", "--grace-period", "30", (work.path() / "tree").string(),
                    "-o", source.string()})
                  .exit_code(),
              0);
    const Packed per_run = packed_from(source);
    // Packed without stop options, so its version 3 case expects the defaults, unlike the per-run
    // one.
    const Packed& reuse = packed(true);
    // Needed for the expected cache entry, as rewriting the record leaves the key alone.
    const std::string key = reuse.bytes.substr(reuse.record + MOLVEX_RECORD_KEY_OFFSET, CACHE_KEY_LENGTH);
    // A cache root template longer than version 4 has room for, which the
    // field of version 3 held.
    const std::string long_template = "/" + std::string(700, 't');

    const std::string per_run_mode =
        "# mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}\n";
    const struct {
        const char* label;
        // A reference, so the packed file must outlive the table; `per_run` lives to the end of
        // the test and the shared one to the end of the process.
        const Packed& packed;
        std::uint32_t version;
        std::function<void(unsigned char*)> rewrite;
        std::string mode_and_stop;
    } cases[] = {
        {"version 3", per_run, 3, zero_digest_and_packer,
         per_run_mode + "# stop signal received, grace period 30 s\n"},
        {"version 3 in reuse mode", reuse, 3,
         [&](unsigned char* record) {
             // Comes before the copy: the template is 701 characters, more than its version 4
             // field holds, and runs on into the bytes behind. Zeroing afterwards could wipe its
             // end.
             zero_digest_and_packer(record);
             std::copy(long_template.begin(), long_template.end(), record + MOLVEX_RECORD_TEMPLATE_OFFSET);
         },
         "# mode reuse, cache entry " + long_template + "/app-" + key +
             "\n# stop signal SIGINT, grace period 5 s\n"},
        {"version 2", per_run, 2,
         [](unsigned char* record) {
             zero_digest_and_packer(record);
             // The source was packed with "received" and 30 s, yet SIGINT and 5 s are expected, so
             // the values shown must be the defaults for a record without these settings.
             std::fill_n(record + MOLVEX_RECORD_STOP_SIGNAL_OFFSET, 8, 0);
         },
         per_run_mode + "# stop signal SIGINT, grace period 5 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = work.path() / "older.run";
        // Each case overwrites the same file. Its name, older.run, does not appear in the expected
        // cache entry, which keeps the "app-" from packing.
        with_record(c.packed, file, c.version, c.rewrite);
        const std::string header = c.mode_and_stop + "# packed by an earlier molvex-pack, record version " +
                                   std::to_string(c.version) + "\n# payload " +
                                   molvex::readable_size(c.packed.payload_size) + " at offset " +
                                   std::to_string(c.packed.payload_offset) +
                                   " in the file, 3 entries\n# payload sha256 not recorded\n";
        Result listed = pack({"--list", file.string()});
        EXPECT_EQ(listed.exit_code(), 0) << listed.err;
        // --list is the header of --info followed by the entries.
        EXPECT_EQ(listed.out, header + ENTRIES);
        EXPECT_EQ(pack({"--info", file.string()}).out, header);
        Result verified = pack({"--verify", file.string()});
        EXPECT_EQ(verified.exit_code(), 1);
        EXPECT_EQ(verified.out, "");
        EXPECT_EQ(verified.err, "molvex-pack: '" + file.string() + "': it was packed with record version " +
                                    std::to_string(c.version) +
                                    ", which records no digest; its contents cannot be verified\n");
    }
}

TEST(NewerRecords, AreRefusedNamingBothVersions) {
    TempDir work;
    const fs::path file = work.path() / "newer.run";
    // No `rewrite` is given, so the record differs from a readable one by its version number
    // alone, and the refusal can rest on nothing else.
    with_record(packed(false), file, MOLVEX_RECORD_VERSION + 1);
    // The three modes must give the same message and print nothing to standard output, not even a
    // part of the record.
    for (const char* mode : {"--list", "--info", "--verify"}) {
        SCOPED_TRACE(mode);
        Result result = pack({mode, file.string()});
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "molvex-pack: '" + file.string() + "': its record is of version " +
                                  std::to_string(MOLVEX_RECORD_VERSION + 1) + ", newer than version " +
                                  std::to_string(MOLVEX_RECORD_VERSION) +
                                  ", the newest that this molvex-pack reads; use a newer molvex-pack\n");
    }
}

}  // namespace
