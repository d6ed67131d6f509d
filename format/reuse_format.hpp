// Reuse mode's facts that the launcher and molvex-pack share: the default
// cache root, the content key and the names in the cache root. The record
// fields that carry the settings are laid out in payload_symbols.h.
//
// A launcher in reuse mode unpacks its payload once, into the cache entry
// <cache root>/<cache name>-<content key>, and starts every later time from
// there after a check of the entry against the payload's entry list.
#pragma once

#include <cstddef>

#include "payload_symbols.h"

// The cache root's template when molvex-pack is given none.
inline constexpr const char CACHE_DEFAULT_TEMPLATE[] = "{CACHE_DIR}/molvex-onefile";

// The content key: the first CACHE_KEY_BYTES bytes of the SHA-256 of
// CACHE_KEY_DOMAIN followed by the payload's bytes, as lower-case hex.
// CACHE_KEY_DOMAIN carries the version of the cache entry's format: a
// launcher that lays out or checks entries differently changes it, and so
// never takes an entry of an older one for its own.
inline constexpr const char CACHE_KEY_DOMAIN[] = "molvex-onefile cache entry, format 1\n";
inline constexpr std::size_t CACHE_KEY_BYTES = 16;
inline constexpr std::size_t CACHE_KEY_LENGTH = 2 * CACHE_KEY_BYTES;
static_assert(CACHE_KEY_LENGTH < MOLVEX_RECORD_KEY_FIELD);

// The cache name: OUT's file name without its extension (what a user sees
// in the cache root), at most CACHE_NAME_MAX bytes, neither empty nor "."
// nor "..". With "-" and the key it stays within a file name's 255 bytes.
inline constexpr std::size_t CACHE_NAME_MAX = MOLVEX_RECORD_NAME_FIELD - 1;
static_assert(CACHE_NAME_MAX + 1 + CACHE_KEY_LENGTH <= 255);
// The cache root's template: at most this many bytes.
inline constexpr std::size_t CACHE_TEMPLATE_MAX = MOLVEX_RECORD_TEMPLATE_FIELD - 1;

// Beside each entry <cache name>-<key>: the file <cache name>-<key> plus
// CACHE_LOCK_SUFFIX, whose exclusive lock a run holds while it installs the
// entry, so that concurrent first runs wait for one unpacking.
inline constexpr const char CACHE_LOCK_SUFFIX[] = ".lock";
// What a launcher writes into a lock file it makes: the sweep removes
// another build's entry and lock file only beside a lock file that holds
// it, never a folder or file that merely has the shape of their names.
inline constexpr const char CACHE_LOCK_MARK[] = "molvex-onefile cache entry lock\n";

// Entries of other builds under the same cache name: another version of the
// application, or another application that happens to share the name. An
// entry's last start is its folder's modification time, brought up to date
// by a start when it is older than CACHE_START_NOTE_SECONDS (so at most one
// write an hour). The sweep removes another build's entry only once it has
// not been started for CACHE_IDLE_SECONDS: every build started within the
// last day keeps its entry, and two applications that share a name both
// start from theirs.
inline constexpr long CACHE_START_NOTE_SECONDS = 3600;
inline constexpr long CACHE_IDLE_SECONDS = 24L * 3600;

// A cache root that a launcher made gets this file, so that backup tools
// that follow the cache directory tagging convention skip it.
inline constexpr const char CACHE_DIRECTORY_TAG_NAME[] = "CACHEDIR.TAG";
inline constexpr const char CACHE_DIRECTORY_TAG[] =
    "Signature: 8a477f597d28d172789f06886806bc55\n"
    "# This file is a cache directory tag created by molvex-onefile.\n"
    "# For information about cache directory tags, see https://bford.info/cachedir/\n";
