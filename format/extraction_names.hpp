// How the extraction directory of a per-run start is named: the launcher
// expands the template, molvex-pack names it in its listing and judges the
// length of names against it (packer/extraction_limits.hpp), and the sweep
// recognises abandoned directories by the prefix.
#pragma once

#include <cstddef>

// The template that names the extraction directory of a run, and its last
// component alone (reuse mode unpacks into a directory of that name in the
// cache root before it moves it into place).
inline constexpr const char EXTRACTION_TEMPLATE[] = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}";
inline constexpr const char EXTRACTION_NAME_TEMPLATE[] = "onefile_{PID}_{TIME_US}_{RANDOM}";
// How the last component starts: the sweep recognises abandoned extraction
// directories by it.
inline constexpr const char EXTRACTION_NAME_PREFIX[] = "onefile_";

namespace extraction_names_detail {
constexpr bool ends_with(const char* text, const char* end) {
    std::size_t text_length = 0, end_length = 0;
    while (text[text_length] != '\0') ++text_length;
    while (end[end_length] != '\0') ++end_length;
    if (end_length > text_length) return false;
    for (std::size_t i = 0; i < end_length; ++i) {
        if (text[text_length - end_length + i] != end[i]) return false;
    }
    return true;
}
}  // namespace extraction_names_detail
static_assert(extraction_names_detail::ends_with(EXTRACTION_TEMPLATE, EXTRACTION_NAME_TEMPLATE));
