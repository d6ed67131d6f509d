/*
 * Advances a SHA-1 state over whole 64-byte blocks, either in plain integer arithmetic or with the
 * processor's SHA instructions, and prepares a HashStream to do so. sha1_start asks
 * cpu_has_sha_extensions which of the two functions to store in hash->blocks, so it has to run
 * before the stream takes any data. Both work on the same five-word state and compute the same
 * result. Neither buffers nor pads: the caller hands over complete blocks.
 */
#include "sha1_blocks.hpp"

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "sha256_blocks.hpp"

namespace {

std::uint32_t load_be32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// bits has to be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
std::uint32_t rotl(std::uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

}  // namespace

void sha1_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[80];
        for (std::size_t i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        // The first derived word, w[16], comes from w[13], w[8], w[2] and w[0].
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

namespace {

// The SHA extensions do four rounds per instruction. Each group of four
// rounds G (0 to 19) takes the message words MSG[G % 4] and prepares the
// schedule of later groups from them; the round function is G / 5.
struct ShaNiBlock {
    // A and the earliest message word of a group sit in the highest lane. The two e slots swap
    // roles from group to group: one feeds the current rounds, the other keeps the ABCD from
    // before them.
    __m128i abcd, e[2], msg[4];

    template <int G>
    __attribute__((target("sha,sse4.1"), always_inline)) inline void group(const unsigned char* data,
                                                                           __m128i mask) {
        constexpr int IN = G % 2, OUT = 1 - G % 2;
        if constexpr (G < 4) {
            const auto* words = reinterpret_cast<const __m128i*>(data + std::size_t{16} * G);
            msg[G] = _mm_shuffle_epi8(_mm_loadu_si128(words), mask);
        }
        // Group 0 starts with E itself, so the words are simply added. Later groups derive E from
        // the saved ABCD: sha1nexte rotates its A left by 30 and adds the words.
        if constexpr (G == 0) {
            e[IN] = _mm_add_epi32(e[IN], msg[0]);
        } else {
            e[IN] = _mm_sha1nexte_epu32(e[IN], msg[G % 4]);
        }
        e[OUT] = abcd;
        // Four new words take three steps in three groups: w[16] to w[19] replace msg[0] through
        // sha1msg1 in group 1, the xor in group 2 and sha1msg2 here in group 3. The bounds give
        // groups 4 to 19 one of each.
        if constexpr (G >= 3 && G <= 18) msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], msg[G % 4]);
        abcd = _mm_sha1rnds4_epu32(abcd, e[IN], G / 5);
        if constexpr (G >= 1 && G <= 16) msg[(G + 3) % 4] = _mm_sha1msg1_epu32(msg[(G + 3) % 4], msg[G % 4]);
        if constexpr (G >= 2 && G <= 17) msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], msg[G % 4]);
    }

    // The comma fold runs the groups in ascending order, which the schedule in msg and the
    // swapping of e depend on.
    template <int... G>
    __attribute__((target("sha,sse4.1"), always_inline)) inline void rounds(
        const unsigned char* data, __m128i mask, std::integer_sequence<int, G...>) {
        (group<G>(data, mask), ...);
    }
};

}  // namespace

__attribute__((target("sha,sse4.1"))) void sha1_blocks_sha_ni(std::uint32_t* state, const unsigned char* data,
                                                              std::size_t count) {
    // Reverses all 16 bytes: the words become big-endian values and the first one lands in the
    // highest lane.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    ShaNiBlock block;
    block.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; count > 0; --count, data += 64) {
        const __m128i abcd_before = block.abcd;
        const __m128i e_before = e0;
        block.e[0] = e0;
        block.rounds(data, mask, std::make_integer_sequence<int, 20>());
        // After group 19, e[0] holds the state from before the last four
        // rounds; the E that the block adds to the state derives from it.
        e0 = _mm_sha1nexte_epu32(block.e[0], e_before);
        block.abcd = _mm_add_epi32(block.abcd, abcd_before);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(block.abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// state[5] to state[7] and pending stay unset; words and pending_size say how much of them counts.
void sha1_start(HashStream* hash) {
    std::memcpy(hash->state, SHA1_INITIAL_STATE, sizeof SHA1_INITIAL_STATE);
    hash->words = 5;
    hash->pending_size = 0;
    hash->total = 0;
    hash->blocks = cpu_has_sha_extensions() ? sha1_blocks_sha_ni : sha1_blocks_portable;
}
