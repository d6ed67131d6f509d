#include "error_text.hpp"

#include <cstdarg>
#include <cstdio>

#include "listing_format.hpp"

namespace molvex {

namespace {

std::string vformat(const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    // Both callers start args with va_start; the analyzer loses that
    // across the call.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // vsnprintf writes a terminator after the text, where std::string keeps
    // room for one.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escaped[ESCAPED_BYTE_MAX];
    for (char c : text) out.append(escaped, escape_byte(static_cast<unsigned char>(c), escaped));
    return out;
}

std::string format_text(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

std::string format_line(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    if (text.ends_with('\n')) text.pop_back();
    return text;
}

}  // namespace molvex
