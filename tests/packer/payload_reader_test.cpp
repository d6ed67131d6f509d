// Reading payloads back: every field is checked against the payload's end,
// and a damaged payload yields the entries before the damage and a message
// that names its offset.
#include "payload_reader.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "harness.hpp"
#include "payload_format.hpp"
#include "payload_listing.hpp"

namespace {

using molvex::PayloadRecord;
using molvex::test::Payload;

// A view, not a copy: `text` must outlive the span. A temporary made from a literal lasts until
// the end of the full expression, which covers the call it is passed to but nothing later.
std::span<const unsigned char> as_bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// `lines` is filled whether or not parsing succeeded, so a damaged payload still shows the entries
// that were read before the damage.
struct Parsed {
    bool ok;
    std::vector<std::string> lines;
    std::string err;
};

// The payload is copied into a buffer of exactly its size, so that the
// address sanitizer notices any read past its end.
Parsed parse(const std::string& bytes) {
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    std::vector<PayloadRecord> records;
    Parsed parsed;
    parsed.ok = molvex::parse_payload(exact, &records, &parsed.err);
    for (const auto& record : records) parsed.lines.push_back(molvex::listing_line(record));
    return parsed;
}

// Eight bytes, lowest first: 21 becomes 0x15 and seven zeros. The length is passed explicitly
// because a string built from the pointer alone would end at the first zero byte.
std::string le64(std::uint64_t value) {
    unsigned char field[8];
    write_le64(field, value);
    return std::string(reinterpret_cast<const char*>(field), 8);
}

TEST(PayloadReader, ReadsFilesAndLinksWithTheirFields) {
    std::string bytes = Payload()
                            .file("bin/app", "abc", ENTRY_FLAG_EXECUTABLE)
                            .link("lib/libx.so", "libx.so.1")
                            .file("empty", "")
                            .file("odd flags", "x", 0xFD)
                            .link("tab\there", "back\\slash", 0x03)
                            .bytes();
    // parse() is not used here because the test needs the records themselves, for their data
    // offsets, and not just their listing lines.
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    std::vector<PayloadRecord> records;
    std::string err;
    ASSERT_TRUE(molvex::parse_payload(exact, &records, &err)) << err;
    ASSERT_EQ(records.size(), 5u);
    // Header, "bin/app" with its ending zero, flags byte and size field: 20 bytes precede the
    // data.
    EXPECT_EQ(records[0].data_offset, 3u + 8 + 1 + 8);
    EXPECT_EQ(bytes.substr(records[0].data_offset, records[0].size), "abc");

    std::vector<std::string> lines;
    for (const auto& record : records) lines.push_back(molvex::listing_line(record));
    // Fields are separated by tabs, so a tab inside a name is written as \t and a backslash is
    // doubled to stay unambiguous. 0xFD lacks the link bit 0x02 and lists as a file; 0x03 has it
    // and lists as a link, with "-" in place of a size.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "file\t0x01\t3\tbin/app",
                         "link\t0x02\t-\tlib/libx.so -> libx.so.1",
                         "file\t0x00\t0\tempty",
                         "file\t0xfd\t1\todd flags",
                         "link\t0x03\t-\ttab\\there -> back\\\\slash",
                     }));
}

struct DamageCase {
    const char* label;
    std::string bytes;
    // Entries that were complete before the damage. An entry that is itself cut short does not
    // count.
    std::size_t entries_before;
    std::string err;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.label; }

class DamagedPayload : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedPayload, ListsWhatIsReadableAndNamesTheDamage) {
    const DamageCase& c = GetParam();
    Parsed parsed = parse(c.bytes);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.lines.size(), c.entries_before);
    EXPECT_EQ(parsed.err, c.err);
}

// One entry "run" with "abc": name at 3, flags at 7, size at 8, data at 16,
// terminator at 19, length field at 20, 28 bytes in all.
const std::string RUN = Payload().file("run", "abc", ENTRY_FLAG_EXECUTABLE).bytes();
// The first 19 bytes of RUN, without terminator and length field. Cut to 11 it keeps 3 bytes of
// the size field; cut to 18 it keeps 2 of the 3 data bytes.
const std::string RUN_ENTRIES = Payload().file("run", "abc", ENTRY_FLAG_EXECUTABLE).unterminated();

// The terminator is a single zero where the next name would start, so a payload without one is
// reported as a name that never ends. HugeSize guards the bounds check against wrapping: offset 16
// plus 2^64 - 1 is 15 in 64 bits and would seem to fit, so the size has to be compared with the
// bytes that remain. For the link "l" the name is at 3, the flags at 5 and the target at 6. The
// length field must hold the offset where the terminator ends, 20 for RUN.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPayload,
    testing::Values(
        DamageCase{"Empty", "", 0, "the payload is 0 bytes long, too short for its 3-byte header"},
        DamageCase{"ShortHeader", "KA", 0, "the payload is 2 bytes long, too short for its 3-byte header"},
        DamageCase{"WrongHeader", "KAY" + RUN.substr(3), 0, "offset 0: the header is not \"KAX\""},
        DamageCase{"NameWithoutEnd", "KAXrun", 0,
                   "offset 3: the entry name runs past the end of the payload"},
        DamageCase{"NameTooLong", "KAX" + std::string(1024, 'n') + std::string(1, '\0'), 0,
                   "offset 3: the entry name is longer than 1023 bytes"},
        DamageCase{"NoFlags", "KAXrun" + std::string(1, '\0'), 0,
                   "offset 7: the payload ends where the flags byte should be"},
        DamageCase{"ShortSize", RUN_ENTRIES.substr(0, 11), 0,
                   "offset 8: the payload ends inside the size field (3 of 8 bytes)"},
        DamageCase{"DataPastEnd", RUN_ENTRIES.substr(0, 18), 0,
                   "offset 8: 'run' has 3 bytes of data, but only 2 bytes follow"},
        DamageCase{
            "HugeSize", "KAXrun" + std::string(1, '\0') + "\x01" + le64(~0ull) + "abc", 0,
            "offset 8: 'run' has 16.0 EiB (18446744073709551615 bytes) of data, but only 3 bytes follow"},
        DamageCase{"LinkTargetWithoutEnd", Payload().link("l", "t").unterminated().substr(0, 7), 0,
                   "offset 6: the link target runs past the end of the payload"},
        DamageCase{"LinkTargetTooLong", Payload().link("l", std::string(1024, 't')).bytes(), 0,
                   "offset 6: the link target is longer than 1023 bytes"},
        DamageCase{"SecondEntryCut", RUN_ENTRIES + "two", 1,
                   "offset 19: the entry name runs past the end of the payload"},
        DamageCase{"NoTerminator", RUN_ENTRIES, 1,
                   "offset 19: the entry name runs past the end of the payload"},
        DamageCase{"NoLengthField", RUN.substr(0, 20), 1,
                   "offset 20: the payload ends inside the length field (0 of 8 bytes)"},
        DamageCase{"WrongLength", RUN.substr(0, 20) + le64(21), 1,
                   "offset 20: the length field holds 21, but the terminator ends at 20"},
        DamageCase{"TrailingBytes", RUN + "xy", 1,
                   "offset 28: 2 bytes follow the length field, where the payload should end"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.label); });

// The other side of NameTooLong and LinkTargetTooLong above, which refuse 1024: the limit does not
// count the ending zero.
TEST(PayloadReader, AcceptsNamesAndTargetsOfExactly1023Bytes) {
    std::string name(1023, 'n'), target(1023, 't');
    Parsed parsed = parse(Payload().link(name, target).bytes());
    EXPECT_TRUE(parsed.ok) << parsed.err;
    EXPECT_EQ(parsed.lines, std::vector<std::string>{"link\t0x02\t-\t" + name + " -> " + target});
}

TEST(PayloadReader, LocatesAPayloadFileByItsHeaderOnly) {
    std::span<const unsigned char> found;
    std::string err;
    EXPECT_TRUE(molvex::locate_payload(as_bytes(RUN), &found, &err));
    // A bare payload file is found as the whole input, header included, with nothing trimmed from
    // either end.
    EXPECT_EQ(found.size(), RUN.size());
    EXPECT_FALSE(molvex::locate_payload(as_bytes("KA"), &found, &err));
    EXPECT_EQ(err, "neither a packed executable nor a payload file");
}

}  // namespace
