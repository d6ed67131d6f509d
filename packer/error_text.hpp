// Text helpers for the packer: its messages, listings and options.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "size_text.hpp"

namespace molvex {

/// `what`, a colon and the system's text for `error_number`.
inline std::string with_errno(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

/// `text` on one line, escaped as listings write names (escape_byte() of
/// listing_format.hpp): control characters, DEL and backslash are written
/// as \t, \n, \\ or \xHH; every other byte, UTF-8 included, stays as it is.
std::string printable(std::string_view text);

/// The text that the printf format `format` gives with the arguments that
/// follow; for the formats of listing_format.hpp.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The same without the newline that ends a line format.
std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// A path as the packer's messages name it: made printable, in single
/// quotes.
inline std::string quote_path(const std::filesystem::path& path) {
    return "'" + printable(path.string()) + "'";
}

/// `text` made printable and put in single quotes, as messages name a name,
/// a link target or a value given on the command line.
inline std::string in_quotes(std::string_view text) { return "'" + printable(text) + "'"; }

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
inline bool same_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

/// A byte count as messages give it to people, through the launcher's
/// size_text(): "512 bytes", "64.0 MiB (67108864 bytes)".
inline std::string readable_size(std::uint64_t bytes) {
    char text[SIZE_TEXT_CAPACITY];
    size_text(text, bytes);
    return text;
}

}  // namespace molvex
