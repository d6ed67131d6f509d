// The record of a packed executable (laid out in payload_symbols.h): the
// launcher's settings that molvex-pack links in beside the payload.
#pragma once

#include <cstdint>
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

/// The settings that a record holds.
struct RecordSettings {
    std::uint32_t mode = MOLVEX_MODE_PER_RUN;
    std::string content_key;
    std::string cache_name;
    std::string cache_template;
    StopSettings stop;
};

/// Checks that `record` (its section's bytes) has this molvex-pack's magic,
/// version and size.
bool check_record_kind(std::span<const unsigned char> record, std::string* err);

/// Sets reuse mode, the cache name and the cache root template in `record`
/// (MOLVEX_RECORD_SIZE bytes); the key is written once the payload is known.
/// Text fields are zero after their terminator. The texts must fit their
/// fields (reuse_settings.hpp checks them): an overlong one is refused.
bool store_reuse_settings(std::span<unsigned char> record, const ReuseSettings& reuse, std::string* err);

/// Sets the stop settings in `record` (MOLVEX_RECORD_SIZE bytes). Every
/// packed executable gets them written, whatever the launcher was linked
/// with.
void store_stop_settings(std::span<unsigned char> record, const StopSettings& stop);

/// The content key of a payload from a hash that was given CACHE_KEY_DOMAIN
/// and then the payload's bytes: CACHE_KEY_LENGTH lower-case hex digits.
std::string content_key_text(const Sha256::Digest& digest);

/// Reads the settings from `record`, whose kind was checked. Fails, naming
/// the damage, on a mode or stop signal it does not know and on a text
/// field that lacks its terminator.
bool read_record_settings(std::span<const unsigned char> record, RecordSettings* settings, std::string* err);

/// The line that --list shows before the entries of a packed executable,
/// without a newline:
///   # mode per-run, extraction directory {TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}
///   # mode reuse, cache entry {CACHE_DIR}/molvex-onefile/app-<key>
/// stop_settings_line() gives the line that follows it.
std::string settings_line(const RecordSettings& settings);

}  // namespace molvex
