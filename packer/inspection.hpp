// --list, --info and --verify: what molvex-pack shows of a packed
// executable or a payload file, and its check of an executable against its
// record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "image_record.hpp"
#include "mapped_file.hpp"
#include "payload_compression.hpp"
#include "payload_reader.hpp"

namespace molvex {

/// A packed executable or a payload file, read for inspection.
struct InspectedFile {
    MappedFile file;
    std::span<const unsigned char> payload;
    /// Where the payload starts in the file: its section's offset, or 0 in
    /// a payload file.
    std::uint64_t payload_offset = 0;
    /// The record of a packed executable; a payload file has none.
    std::optional<RecordSettings> settings;
    /// The payload's number of entries; of those before the damage in a
    /// damaged payload.
    std::uint64_t entries = 0;
    /// A compressed payload's number of blocks and its stream's size.
    bool compressed = false;
    std::uint64_t block_count = 0;
    std::uint64_t stream_size = 0;
    /// Empty for a payload that parses whole, else where and how it is
    /// damaged ("offset 19: ..."). A compressed payload that does not
    /// decode is damaged as a whole: none of its entries are listed.
    std::string damage;
    bool undecodable = false;
};

/// Opens `path` as open_payload_file() does, reads the record of a packed
/// executable and reads the payload through, a block at a time. Fails, naming `path`, on what leaves
/// nothing to show: a file that cannot be read, is cut short or holds no
/// payload, and a record that cannot be read. A damaged payload is no
/// failure here: it is told in `inspected->damage`.
bool inspect_file(const std::filesystem::path& path, InspectedFile* inspected, std::string* err);

/// The header that --info prints, and --list before the entries, each line
/// ending in a newline. A packed executable: the mode line, the stop line,
/// packer_line(), then LISTING_PAYLOAD (its size, its offset in the file
/// and its number of entries), for a compressed payload LISTING_COMPRESSED,
/// and LISTING_DIGEST with the digest its record
/// holds (LISTING_NO_DIGEST before version 4). A payload file: the last two
/// only, with the digest of its bytes. A damaged payload has no payload
/// line, as its number of entries is not known.
std::string info_header(const InspectedFile& inspected);

/// Writes one listing line per entry of the payload in `path` to `out`, in
/// payload order, after info_header() for a packed executable (whose
/// damaged record is an error). A damaged payload is listed up to the
/// damage and then fails with a message naming the path, the offset and
/// the problem.
bool list_payload(const std::filesystem::path& path, std::FILE* out, std::string* err);

/// Writes info_header() of the file at `path` to `out`. Fails after it, as
/// list_payload() does, on a damaged payload.
bool print_info(const std::filesystem::path& path, std::FILE* out, std::string* err);

/// Checks the packed executable at `path` against its record and sets
/// `verdict` to the VERIFY_INTACT line. Stops at the first problem, in this
/// order: a file cut short, a record that cannot be read or whose payload
/// size is not its section's, a record version that holds no digest, a
/// damaged payload, in reuse mode an entry list that is not the payload's,
/// a payload whose SHA-256 is not the one recorded, in reuse mode a content
/// key that is not the payload's, and a file whose bytes outside the
/// payload do not give its build id (build_id.hpp). A payload file has no
/// record and is refused. The file's own VERIFY checks the same, in the
/// same order, and comes to the same verdict.
bool verify_packed_file(const std::filesystem::path& path, std::string* verdict, std::string* err);

}  // namespace molvex
