// Choosing and checking the settings of a launcher in reuse mode when
// packing: the cache name from the output's file name, and the cache root
// template, expanded by the launcher's own expander in a typical
// environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image_record.hpp"

namespace molvex {

/// Whether `name` can name the cache entries: it is neither empty nor "."
/// nor "..", has at most CACHE_NAME_MAX bytes, and holds neither a '/' nor
/// a control character. If not, `why` says what it is or has, to follow
/// "the name ...".
bool check_cache_name(std::string_view name, std::string* why);

/// The cache name for the output `out`: its file name without the
/// extension ("app.run" gives "app"), checked by check_cache_name.
bool cache_name_for(const std::filesystem::path& out, std::string* name, std::string* err);

/// Expands `cache_template` as a launcher at /opt/<program_name> would for a
/// user whose HOME is /home/user, with XDG_CACHE_HOME, TMPDIR and the
/// published run-unique values unset: the result goes to `expansion`.
/// Whatever the packer's own environment holds does not matter; it is the
/// same afterwards. Refuses a template longer than CACHE_TEMPLATE_MAX bytes,
/// one that does not expand (a variable that is not known, an expansion
/// that does not fit a launcher's path buffer) and one whose expansion is
/// not absolute. As the launcher removes old cache entries from the cache
/// root, it also refuses a root that other programs may use: a template
/// whose last component (trailing slashes aside) is empty, "." or "..", or
/// holds a variable, and one whose expansion is the folder of {HOME},
/// {CACHE_DIR}, {TEMP} or {PROGRAM_DIR}, or a system folder such as /tmp or
/// /var/cache. A template with a run-unique variable ({PID}, {TIME_US},
/// {RANDOM}, {TIME}) is accepted with a warning: every start would unpack
/// anew.
bool check_cache_template(const std::string& cache_template, const std::string& program_name,
                          std::string* expansion, std::vector<std::string>* warnings, std::string* err);

/// The cache name and the checked template for the output `out`: the
/// settings that its record gets. The cache name is `cache_name`, checked
/// by check_cache_name, if given, else cache_name_for(out).
bool reuse_settings_for(const std::filesystem::path& out, const std::optional<std::string>& cache_name,
                        const std::string& cache_template, ReuseSettings* settings,
                        std::vector<std::string>* warnings, std::string* err);

}  // namespace molvex
