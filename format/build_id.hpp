// The build id of a packed executable: where the note that ld --build-id
// wrote would hold a hash of the linked launcher, molvex-pack writes the
// SHA-1 of the whole file as it made it, so that the id differs between
// payloads and not between runs, and so that a check of the file covers
// the part outside the payload too: the launcher, its record and settings,
// the entry list and the section headers.
//
// The SHA-1 is taken over the file's bytes in order, the payload's left
// out and the build id's, the payload digest's and the content key's taken
// as zero (molvex-pack writes them last), and then over the payload's
// SHA-256, which stands for the payload's bytes. molvex-pack computes it
// as it writes the file; molvex-pack --verify and the file's own VERIFY
// recompute it from the file, all through these functions. Kept free of
// anything but the C library so that the launcher can include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sha1_blocks.hpp"

// Where the parts that the build id treats apart lie in the file.
struct BuildIdPlaces {
    std::uint64_t payload_offset;
    std::uint64_t payload_size;
    std::uint64_t record_offset;
    std::uint64_t build_id_offset;
    std::size_t build_id_size;  // at most SHA1_DIGEST_SIZE
};

struct BuildIdHash {
    HashStream sha1;
    BuildIdPlaces places;
    std::uint64_t at;  // the file offset of the next byte
};

void build_id_start(BuildIdHash* hash, const BuildIdPlaces& places);
// The file's next `size` bytes, from offset 0 on, in pieces of any size.
void build_id_update(BuildIdHash* hash, const unsigned char* bytes, std::size_t size);
// The build id (its first places.build_id_size bytes of SHA1_DIGEST_SIZE),
// given the SHA-256 of the payload.
void build_id_finish(BuildIdHash* hash, const unsigned char* payload_digest, unsigned char* digest);
