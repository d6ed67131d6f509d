// The {RANDOM} building blocks on their own: the fallback generator, which
// only runs when getrandom and /dev/urandom fail, and the base64url text.
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

using Bytes = std::array<unsigned char, RANDOM_BYTES>;

std::string encode(const Bytes& bytes) {
    char text[RANDOM_TEXT_LENGTH + 1];
    encode_base64url(bytes.data(), text);
    return text;
}

Bytes generate(std::uint32_t seed) {
    Bytes bytes{};
    xorshift_bytes(seed, bytes.data());
    return bytes;
}

struct EncodingCase {
    const char* label;
    Bytes bytes;
    const char* text;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.text; }

template <typename Labelled>
std::string label_of(const ::testing::TestParamInfo<Labelled>& info) {
    return info.param.label;
}

class Base64urlEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Base64urlEncoding, GivesElevenUnpaddedCharacters) {
    EXPECT_EQ(encode(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64urlEncoding,
    ::testing::Values(
        EncodingCase{"Counting", {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, "AAECAwQFBgc"},
        EncodingCase{"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "__________8"},
        EncodingCase{"AllZeros", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "AAAAAAAAAAA"},
        // "-" and "_" in the middle, where a plain base64 alphabet gives "+" and "/".
        EncodingCase{"DashAndUnderscore", {0xFB, 0xFF, 0xBF, 0x00, 0x00, 0x00, 0x00, 0x01}, "-_-_AAAAAAE"}),
    label_of<EncodingCase>);

TEST(XorshiftFallback, FollowsTheXorshift32SequenceFromItsSeed) {
    // Seed 1 runs through 0x00042021, 0x04080601, 0x9DCCA8C5, 0x1255994F,
    // 0x8EF917D1, 0x2C6F5BD0, 0x25B2331A, 0x19F91CB2; each step gives its low byte.
    EXPECT_EQ(generate(1), (Bytes{0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2}));
    EXPECT_EQ(generate(0xDEADBEEF), (Bytes{0xB7, 0x42, 0x58, 0x3B, 0x48, 0x1B, 0x5C, 0xB3}));
}

TEST(XorshiftFallback, RunsAZeroSeedAsOne) { EXPECT_EQ(generate(0), generate(1)); }

struct SeedCase {
    const char* label;
    std::uint64_t address;
    std::uint64_t time_stamp;
    std::uint32_t seed;
};

void PrintTo(const SeedCase& c, std::ostream* os) {
    *os << std::hex << "0x" << c.address << "^0x" << c.time_stamp;
}

class FallbackSeed : public ::testing::TestWithParam<SeedCase> {};

TEST_P(FallbackSeed, FoldsAllFourHalves) {
    EXPECT_EQ(fold_random_seed(GetParam().address, GetParam().time_stamp), GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, FallbackSeed,
    ::testing::Values(SeedCase{"AllHalvesDiffer", 0x1111111122222222, 0x4444444488888888, 0xFFFFFFFF},
                      SeedCase{"AddressOnly", 0x00007FFD12345678, 0, 0x12342985},
                      SeedCase{"CounterHighHalfOnly", 0, 0x0000000100000000, 0x00000001},
                      // Halves that cancel out would leave xorshift stuck at zero.
                      SeedCase{"AddressHalvesCancel", 0x0000000100000001, 0, 1},
                      SeedCase{"AddressCancelsCounter", 0x1234567800000000, 0x0000000012345678, 1},
                      SeedCase{"AllZero", 0, 0, 1}),
    label_of<SeedCase>);

}  // namespace
