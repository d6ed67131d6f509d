/*
 * Looks an error number up in the C library's descriptions and, where there is none, composes the
 * text in a fixed buffer.
 */
#include "error_description.hpp"

#include <cstring>

#include "size_text.hpp"

const char* error_description(int error_number, char (&unknown)[UNKNOWN_ERROR_CAPACITY]) {
    if (const char* text = strerrordesc_np(error_number)) return text;
    static constexpr char PREFIX[] = "Unknown error ";
    std::memcpy(unknown, PREFIX, sizeof PREFIX - 1);
    char* at = unknown + sizeof PREFIX - 1;
    if (error_number < 0) *at++ = '-';
    // Negated as unsigned because the lowest int has no positive counterpart: -5 gives 5, INT_MIN
    // gives 2147483648.
    unsigned value =
        error_number < 0 ? 0u - static_cast<unsigned>(error_number) : static_cast<unsigned>(error_number);
    *put_decimal(at, value) = '\0';
    return unknown;
}

const char* error_description(int error_number) {
    static char unknown[UNKNOWN_ERROR_CAPACITY];
    return error_description(error_number, unknown);
}
