/*
 * Advances a SHA-256 state over whole 64-byte blocks, in plain integer arithmetic or with the
 * processor's SHA instructions, and builds two ways of hashing on that. sha256_start prepares a
 * HashStream for data that arrives in pieces, while sha256_digest hashes one contiguous buffer and
 * does its own padding, without a HashStream. Both pick the block function through
 * cpu_has_sha_extensions. The two block functions take and leave the state in the same order, A to
 * H, so callers need not know which one runs.
 */
#include "sha256_blocks.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace {

// Each byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
// would reach the sign bit. Reading bytewise also lets data have any alignment.
std::uint32_t load_be32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

}  // namespace

void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t count) {
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[64];
        for (std::size_t i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // For i = 16 this adds w[0], s0 of w[1], w[9] and s1 of w[14]. The unsigned sums wrap
            // modulo 2^32, as the algorithm requires.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                     ROUND_CONSTANTS[i] + w[i];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move from h backwards so that each is read before it is overwritten; e
            // needs the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The SHA extensions keep the state as the two halves ABEF and CDGH and do
// two rounds per instruction. Each group of four rounds G (0 to 15) takes
// the message words MSG[G % 4] and prepares the schedule of later groups
// from them.
__attribute__((target("sha,sse4.1"))) void sha256_blocks_sha_ni(std::uint32_t* state,
                                                                const unsigned char* data,
                                                                std::size_t count) {
    // Reverses the bytes within each 32-bit word but keeps the words in order, so the earliest
    // word stays in the lowest lane, unlike in the SHA-1 code.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    // From high lane to low, dcba now holds C D A B and efgh holds E F G H. Joining the low half
    // of the first to the high half of the second gives A B E F; the blend below takes the
    // remaining halves as C D G H.
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (; count > 0; --count, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        __m128i msg[4];
        for (std::size_t g = 0; g < 16; ++g) {
            if (g < 4) {
                const auto* words = reinterpret_cast<const __m128i*>(data + 16 * g);
                msg[g] = _mm_shuffle_epi8(_mm_loadu_si128(words), mask);
            }
            const auto* constants = reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * g);
            __m128i words = _mm_add_epi32(msg[g % 4], _mm_loadu_si128(constants));
            // Two rounds, with the two low lanes of words. The result is the new ABEF, and the old
            // abef now serves as CDGH, so the variables trade roles here and trade back at the
            // second call.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
            if (g >= 3 && g <= 14) {
                __m128i& next = msg[(g + 1) % 4];
                // Adds the words seven places back: for w[16] to w[19], at g = 3, these are w[9]
                // to w[12], taken across msg[2] and msg[3]. This has to come before the sha256msg1
                // step below, which overwrites msg[(g + 3) % 4].
                next = _mm_add_epi32(next, _mm_alignr_epi8(msg[g % 4], msg[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, msg[g % 4]);
            }
            // The shuffle brings the two high lanes down, where the instruction reads its round
            // inputs.
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(words, 0x0E));
            // Starts the words of group g + 3 in the slot of group g - 1, whose old words are no
            // longer needed. The bounds cover groups 4 to 15; later ones do not exist.
            if (g >= 1 && g <= 12) msg[(g + 3) % 4] = _mm_sha256msg1_epu32(msg[(g + 3) % 4], msg[g % 4]);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    // Undoes the regrouping from the start, so that state is again A to H in memory.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// True when the processor reports SHA, SSSE3 and SSE4.1 together: the accelerated functions also
// use byte shuffles and blends from the latter two. If a CPUID leaf is not available the answer is
// false, which selects the portable code.
bool cpu_has_sha_extensions() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    // Kept now, because the next query overwrites ebx.
    const bool sha = (ebx & (1u << 29)) != 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0, sse41 = (ecx & (1u << 19)) != 0;
    return sha && ssse3 && sse41;
}

void sha256_start(HashStream* hash) {
    std::memcpy(hash->state, SHA256_INITIAL_STATE, sizeof SHA256_INITIAL_STATE);
    hash->words = 8;
    hash->pending_size = 0;
    hash->total = 0;
    hash->blocks = cpu_has_sha_extensions() ? sha256_blocks_sha_ni : sha256_blocks_portable;
}

// Writes 32 bytes to digest. The whole blocks are hashed in place; only the tail is copied, to be
// padded.
void sha256_digest(const unsigned char* data, std::uint64_t size, unsigned char* digest) {
    auto* blocks = cpu_has_sha_extensions() ? sha256_blocks_sha_ni : sha256_blocks_portable;
    std::uint32_t state[8];
    std::memcpy(state, SHA256_INITIAL_STATE, sizeof state);
    const std::uint64_t whole = size / SHA256_BLOCK_SIZE;
    blocks(state, data, static_cast<std::size_t>(whole));
    // The rest, the 0x80 byte and the length in bits, in one or two blocks.
    unsigned char last[2 * SHA256_BLOCK_SIZE] = {};
    const std::size_t rest = static_cast<std::size_t>(size % SHA256_BLOCK_SIZE);
    std::memcpy(last, data + whole * SHA256_BLOCK_SIZE, rest);
    last[rest] = 0x80;
    // The padding needs 9 bytes after the rest: a rest of 55 just fits one block (55 + 1 + 8 =
    // 64), while 56 takes two.
    const std::size_t last_size =
        rest + 1 + 8 <= SHA256_BLOCK_SIZE ? SHA256_BLOCK_SIZE : 2 * SHA256_BLOCK_SIZE;
    const std::uint64_t bits = size * 8;
    // The length goes big-endian into the last 8 bytes: for size 100, bits is 800 (0x320), so the
    // final two bytes are 0x03 and 0x20.
    for (int i = 0; i < 8; ++i) last[last_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    blocks(state, last, last_size / SHA256_BLOCK_SIZE);
    for (int i = 0; i < 8; ++i) {
        for (int byte = 0; byte < 4; ++byte)
            digest[4 * i + byte] = static_cast<unsigned char>(state[i] >> (24 - 8 * byte));
    }
}
