// Text helpers for the packer's messages and listings.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace molvex {

/// A path as the packer's messages name it: in single quotes.
inline std::string quote_path(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

/// `what`, a colon and the system's text for `error_number`.
inline std::string with_errno(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

/// `text` on one line: control characters, DEL and backslash are written as
/// \t, \n, \\ or \xHH; every other byte, UTF-8 included, stays as it is.
std::string printable(std::string_view text);

}  // namespace molvex
