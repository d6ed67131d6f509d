// The record of a packed executable (laid out in payload_symbols.h): the
// launcher's settings that molvex-pack links in beside the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "payload_format.hpp"
#include "payload_symbols.h"
#include "sha256.hpp"
#include "stop_settings.hpp"

namespace molvex {

#define MOLVEX_STRINGIFY_NAME(name) #name
#define MOLVEX_STRINGIFY(name) MOLVEX_STRINGIFY_NAME(name)
inline constexpr std::string_view RECORD_SECTION = MOLVEX_STRINGIFY(MOLVEX_RECORD_SECTION);
#undef MOLVEX_STRINGIFY
#undef MOLVEX_STRINGIFY_NAME

/// What a launcher in reuse mode needs besides its payload's key.
struct ReuseSettings {
    /// The name that the cache entry's folder starts with.
    std::string cache_name;
    /// The path template of the folder that holds the cache entries.
    std::string cache_template;
    /// The payload's entry list (payload_format.hpp), written behind the
    /// payload; empty for a payload that cannot be read whole, whose
    /// launcher then reads the payload's own entries.
    std::vector<unsigned char> entry_list;
};

/// What a record holds, read by the layout of its version.
struct RecordSettings {
    /// MOLVEX_RECORD_OLDEST_VERSION to MOLVEX_RECORD_VERSION.
    std::uint32_t version = MOLVEX_RECORD_VERSION;
    std::uint32_t mode = MOLVEX_MODE_PER_RUN;
    /// MOLVEX_ENCODING_STORED, or MOLVEX_ENCODING_ZSTD for a compressed
    /// payload (from version 5 on).
    std::uint32_t encoding = MOLVEX_ENCODING_STORED;
    std::string content_key;
    std::string cache_name;
    std::string cache_template;
    /// The defaults in a version 2 record, which has none.
    StopSettings stop;
    std::uint64_t payload_size = 0;
    /// Bytes of the entry list that follows the payload; 0 in per-run mode.
    std::uint64_t entry_list_size = 0;
    /// The SHA-256 of the payload and the version of the molvex-pack that
    /// made the file; empty in records before version 4.
    std::optional<Sha256::Digest> digest;
    std::optional<std::string> packer_version;
    /// The checksum table behind the entry list (block_checksum.hpp): the
    /// stream bytes per checksum and the table's byte count; 0 in records
    /// before version 6, which have none.
    std::uint32_t check_block_size = 0;
    std::uint64_t checksum_table_size = 0;
};

/// Checks that `record` (its section's bytes) has the magic and size of a
/// record and a version from MOLVEX_RECORD_OLDEST_VERSION to
/// MOLVEX_RECORD_VERSION; a newer version is refused, naming both.
bool check_record_kind(std::span<const unsigned char> record, std::string* err);

/// The version of the record `record`, whose kind was checked.
std::uint32_t record_version(std::span<const unsigned char> record);

/// Sets the packer's version in `record` (MOLVEX_RECORD_SIZE bytes).
bool store_packer_version(std::span<unsigned char> record, std::string_view version, std::string* err);

/// Sets reuse mode, the cache name and the cache root template in `record`
/// (MOLVEX_RECORD_SIZE bytes); the key is written once the payload is known.
/// Text fields are zero after their terminator. The texts must fit their
/// fields (reuse_settings.hpp checks them): an overlong one is refused.
bool store_reuse_settings(std::span<unsigned char> record, const ReuseSettings& reuse, std::string* err);

/// Sets the payload's encoding (MOLVEX_ENCODING_*) in `record`
/// (MOLVEX_RECORD_SIZE bytes).
void store_encoding(std::span<unsigned char> record, std::uint32_t encoding);

/// Sets the checksum table's block size and byte count in `record`
/// (MOLVEX_RECORD_SIZE bytes).
void store_checksum_table(std::span<unsigned char> record, std::uint32_t block_size,
                          std::uint64_t table_size);

/// Sets the stop settings in `record` (MOLVEX_RECORD_SIZE bytes). Every
/// packed executable gets them written, whatever the launcher was linked
/// with.
void store_stop_settings(std::span<unsigned char> record, const StopSettings& stop);

/// The content key of a payload from a hash that was given CACHE_KEY_DOMAIN
/// and then the payload's bytes: CACHE_KEY_LENGTH lower-case hex digits.
std::string content_key_text(const Sha256::Digest& digest);

/// A whole digest in lower-case hex, as listings show it.
std::string digest_text(const Sha256::Digest& digest);

/// Reads the settings from `record`, whose kind was checked, by the layout
/// of its version. Fails, naming the damage, on a mode, encoding or stop signal it
/// does not know and on a text field that lacks its terminator.
bool read_record_settings(std::span<const unsigned char> record, RecordSettings* settings, std::string* err);

/// The first line of the header that --list and --info show for a packed
/// executable (LISTING_MODE_PER_RUN or LISTING_MODE_REUSE), without a
/// newline:
///   # mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}
///   # mode reuse, cache entry {CACHE_DIR}/molvex-onefile/app-<key>
/// stop_settings_line() gives the line that follows it, packer_line() the
/// one after that.
std::string settings_line(const RecordSettings& settings);

/// Who made the file: LISTING_PACKER, or LISTING_PACKER_UNKNOWN for a
/// record before version 4; without a newline.
std::string packer_line(const RecordSettings& settings);

}  // namespace molvex
