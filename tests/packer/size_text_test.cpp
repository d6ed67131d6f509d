// The size text that molvex-pack's messages share with the launcher's.
#include "size_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string text_of(std::uint64_t bytes) {
    char text[SIZE_TEXT_CAPACITY];
    size_text(text, bytes);
    return text;
}

TEST(SizeText, GivesTheCountAloneUnder1KiBAndTheRoundedUnitBesideIt) {
    const struct {
        std::uint64_t bytes;
        std::string text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {1536, "1.5 KiB (1536 bytes)"},
        // 1.0498 KiB rounds down, 1.0508 KiB up.
        {1075, "1.0 KiB (1075 bytes)"},
        {1076, "1.1 KiB (1076 bytes)"},
        // 1.9990 KiB: the tenths round up into the next whole number.
        {2047, "2.0 KiB (2047 bytes)"},
        {67108864, "64.0 MiB (67108864 bytes)"},
        {1099511627776, "1.0 TiB (1099511627776 bytes)"},
        {UINT64_MAX, "16.0 EiB (18446744073709551615 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.bytes), c.text) << c.bytes;
}

// A count that rounds up to 1024.0 of a unit is 1.0 of the next one.
TEST(SizeText, RoundsUpIntoTheNextUnit) {
    EXPECT_EQ(text_of(1048575), "1.0 MiB (1048575 bytes)");
    EXPECT_EQ(text_of(1073741823), "1.0 GiB (1073741823 bytes)");
}

}  // namespace
