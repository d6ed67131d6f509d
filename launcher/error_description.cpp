/*
 * Takes glibc's constant text where there is one, else formats the number.
 */
#include "error_description.hpp"

#include <cstdio>
#include <cstring>

const char* error_description(int error_number) {
    if (const char* text = strerrordesc_np(error_number)) return text;
    // Longest text needs 26 bytes: 14 for the words, 11 for -2147483648, 1 terminator.
    static char unknown[32];
    std::snprintf(unknown, sizeof unknown, "Unknown error %d", error_number);
    return unknown;
}
