/*
 * Feeds a file into a SHA-1 while dropping one range and zeroing others. Each update splits its
 * piece at the borders that part_at reports and moves the running offset on; finish then appends
 * the payload's digest. The offset alone decides how a byte is treated, so start must come first
 * and the bytes must follow without gaps.
 */
#include "build_id.hpp"

#include "payload_symbols.h"
#include "sha256_blocks.hpp"

namespace {

constexpr unsigned char ZEROS[64] = {};

// What becomes of the bytes from `at` on, up to `*until`.
enum class Part { hashed, zero, left_out };

Part part_at(const BuildIdPlaces& places, std::uint64_t at, std::uint64_t* until) {
    const struct {
        std::uint64_t begin, size;
        Part part;
    } apart[] = {
        {places.payload_offset, places.payload_size, Part::left_out},
        {places.build_id_offset, places.build_id_size, Part::zero},
        {places.record_offset + MOLVEX_RECORD_DIGEST_OFFSET, MOLVEX_RECORD_DIGEST_FIELD, Part::zero},
        {places.record_offset + MOLVEX_RECORD_KEY_OFFSET, MOLVEX_RECORD_KEY_FIELD, Part::zero},
    };
    *until = UINT64_MAX;
    for (const auto& range : apart) {
        // Comparing the distance from begin avoids a sum that could overflow; a range of size 0
        // never matches.
        if (at >= range.begin && at - range.begin < range.size) {
            *until = range.begin + range.size;
            return range.part;
        }
        // Outside the ranges, the run ends at the nearest later begin: from 100, with ranges at
        // 150 and 400, at 150.
        if (range.begin > at && range.begin < *until) *until = range.begin;
    }
    return Part::hashed;
}

}  // namespace

void build_id_start(BuildIdHash* hash, const BuildIdPlaces& places) {
    sha1_start(&hash->sha1);
    hash->places = places;
    hash->at = 0;
}

void build_id_update(BuildIdHash* hash, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        std::uint64_t until = 0;
        const Part part = part_at(hash->places, hash->at, &until);
        std::size_t take = until - hash->at < size ? static_cast<std::size_t>(until - hash->at) : size;
        if (part == Part::hashed) hash_stream_update(&hash->sha1, bytes, take);
        if (part == Part::zero) {
            // A longer zero range takes several rounds: 100 bytes go as 64 and 36.
            if (take > sizeof ZEROS) take = sizeof ZEROS;
            hash_stream_update(&hash->sha1, ZEROS, take);
        }
        hash->at += take;
        bytes += take;
        size -= take;
    }
}

void build_id_finish(BuildIdHash* hash, const unsigned char* payload_digest, unsigned char* digest) {
    hash_stream_update(&hash->sha1, payload_digest, SHA256_DIGEST_SIZE);
    hash_stream_finish(&hash->sha1, digest);
}
