#include "random_text.hpp"

namespace {
constexpr char BASE64URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}  // namespace

std::uint32_t fold_random_seed(std::uint64_t local_address, std::uint64_t time_stamp) {
    const std::uint32_t seed =
        static_cast<std::uint32_t>(local_address) ^ static_cast<std::uint32_t>(local_address >> 32) ^
        static_cast<std::uint32_t>(time_stamp) ^ static_cast<std::uint32_t>(time_stamp >> 32);
    return seed != 0 ? seed : 1;
}

void xorshift_bytes(std::uint32_t seed, unsigned char bytes[RANDOM_BYTES]) {
    std::uint32_t state = seed != 0 ? seed : 1;
    for (std::size_t k = 0; k < RANDOM_BYTES; ++k) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[k] = static_cast<unsigned char>(state & 0xFF);
    }
}

void encode_base64url(const unsigned char bytes[RANDOM_BYTES], char text[RANDOM_TEXT_LENGTH + 1]) {
    // Bits wait in `pending` until six are there; only its low `pending_bits`
    // bits matter, so the higher ones may overflow freely.
    std::uint32_t pending = 0;
    unsigned pending_bits = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < RANDOM_BYTES; ++i) {
        pending = (pending << 8) | bytes[i];
        pending_bits += 8;
        while (pending_bits >= 6) {
            pending_bits -= 6;
            text[length++] = BASE64URL_ALPHABET[(pending >> pending_bits) & 0x3F];
        }
    }
    // 64 bits leave 4 over: they fill the last group, padded with zero bits.
    if (pending_bits > 0) text[length++] = BASE64URL_ALPHABET[(pending << (6 - pending_bits)) & 0x3F];
    text[length] = '\0';
}
