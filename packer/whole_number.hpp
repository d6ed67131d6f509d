// Whole numbers in option values, read the same way for every option.
#pragma once

#include <cstdint>
#include <string_view>

namespace molvex {

/// Reads `text`, decimal digits only (no sign, no spaces, not empty), into
/// `value`; a number above `limit` reads as limit + 1, whatever its number
/// of digits, so that it can be refused as too large without overflowing.
/// False when `text` is not such a number.
inline bool read_whole_number(std::string_view text, std::uint64_t limit, std::uint64_t* value) {
    if (text.empty()) return false;
    std::uint64_t number = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') return false;
        if (number <= limit) number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    *value = number <= limit ? number : limit + 1;
    return true;
}

}  // namespace molvex
