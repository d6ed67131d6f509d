// How long a name may be before the launcher cannot place it.
//
// The launcher writes every entry to "<extraction directory>/<name>" and
// gives up (abort) when that path passes PATH_CAPACITY - 1 bytes. The
// directory's length is only known on the target machine, so the packer
// judges names against a typical one: the launcher's own template expanded
// with TMPDIR=/tmp and the widest value of every variable.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "extraction_names.hpp"
#include "payload_format.hpp"

namespace molvex {

/// The directory that a typical run expands EXTRACTION_TEMPLATE to.
inline constexpr std::string_view TYPICAL_TEMP_DIRECTORY = "/tmp";

/// True if the `length` bytes of `text` from `at` on are those of `word`.
/// Written out by hand: GCC's undefined-behaviour sanitizer makes the
/// library's string searches unusable in constant evaluation.
consteval bool spells(const char* text, std::size_t at, std::size_t length, const char* word) {
    std::size_t i = 0;
    for (; i < length; ++i) {
        if (word[i] == '\0' || word[i] != text[at + i]) return false;
    }
    return word[i] == '\0';
}

/// Length of `text`, a template, expanded with {TEMP} =
/// TYPICAL_TEMP_DIRECTORY, a 7-digit {PID} (Linux never hands out process
/// ids above 4194304), the 6 digits of {TIME_US} and the 11 characters of
/// {RANDOM}. A template that gains any other variable stops the build
/// here, so that the estimate is revisited rather than silently wrong.
consteval std::size_t expanded_template_length(const char* text) {
    std::size_t length = 0;
    for (std::size_t at = 0; text[at] != '\0'; ++at) {
        if (text[at] != '{') {
            ++length;
            continue;
        }
        std::size_t close = at + 1;
        while (text[close] != '}') {
            if (text[close] == '\0') throw std::logic_error("the extraction template has an open brace");
            ++close;
        }
        std::size_t name_length = close - at - 1;
        if (spells(text, at + 1, name_length, "TEMP")) {
            length += TYPICAL_TEMP_DIRECTORY.size();
        } else if (spells(text, at + 1, name_length, "PID")) {
            length += 7;
        } else if (spells(text, at + 1, name_length, "TIME_US")) {
            length += 6;
        } else if (spells(text, at + 1, name_length, "RANDOM")) {
            length += 11;
        } else {
            throw std::logic_error("the extraction template uses a variable without a known width");
        }
        at = close;
    }
    return length;
}

inline constexpr std::size_t TYPICAL_EXTRACTION_DIRECTORY_LENGTH =
    expanded_template_length(EXTRACTION_TEMPLATE);

/// The longest name that fits below an extraction directory of
/// `directory_length` bytes: directory, "/" and name within PATH_CAPACITY - 1.
constexpr std::size_t longest_placeable_name(std::size_t directory_length) {
    return directory_length + 1 >= PATH_CAPACITY - 1 ? 0 : PATH_CAPACITY - 1 - directory_length - 1;
}

}  // namespace molvex
