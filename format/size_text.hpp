// Numbers in messages. Sizes are written for people and exact at once:
// "64.0 MiB (67108864 bytes)", "1 byte", "512 bytes". Shared by the launcher
// and molvex-pack; kept free of anything but integer arithmetic so that the
// launcher can include it.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the longest text, that of UINT64_MAX, with its terminator.
inline constexpr std::size_t SIZE_TEXT_CAPACITY = 64;

// Writes value in decimal at `at` (at most 20 digits, no terminator) and
// returns the end. Async-signal-safe, like everything here.
constexpr char* put_decimal(char* at, std::uint64_t value) {
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

namespace size_text_detail {
constexpr char* put_text(char* at, const char* text) {
    while (*text != '\0') *at++ = *text++;
    return at;
}
}  // namespace size_text_detail

// Writes the text of bytes into buffer (SIZE_TEXT_CAPACITY bytes): under
// 1 KiB the count alone, else the count in the largest binary unit that
// keeps it at 1.0 or more, rounded to tenths, then the exact count.
constexpr void size_text(char* buffer, std::uint64_t bytes) {
    using namespace size_text_detail;
    char* at = buffer;
    if (bytes >= 1024) {
        constexpr const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        int unit = 0;
        std::uint64_t scale = 1024;
        while (unit + 1 < 6 && bytes / scale >= 1024) {
            scale *= 1024;
            ++unit;
        }
        // Tenths of the unit, rounded half up, without overflow.
        std::uint64_t whole = bytes / scale;
        std::uint64_t rest = bytes % scale;
        std::uint64_t tenths = (rest / (scale / 1024) * 10 + 512) / 1024;
        if (tenths == 10) {
            ++whole;
            tenths = 0;
            // 1023.96 KiB is shown as 1.0 MiB.
            if (whole == 1024 && unit + 1 < 6) {
                whole = 1;
                ++unit;
            }
        }
        at = put_decimal(at, whole);
        *at++ = '.';
        *at++ = static_cast<char>('0' + tenths);
        *at++ = ' ';
        at = put_text(at, UNITS[unit]);
        at = put_text(at, " (");
    }
    at = put_decimal(at, bytes);
    at = put_text(at, bytes == 1 ? " byte" : " bytes");
    if (bytes >= 1024) *at++ = ')';
    *at = '\0';
}
