/*
 * Formats a greeting, passes it through zstd and back in stack buffers, and writes the decoded
 * text with both sizes to the caller's buffer, or a message on failure.
 */
#include "greet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zstd.h>

int greet(const char *name, char *out, size_t size) {
    char text[256];
    int length = snprintf(text, sizeof text, "Hello, %s!", name);
    /* snprintf returns the length it needed, so a name of 247 bytes still fits (7 + 247 + 1 = 255)
       and 248 is refused. */
    if (length < 0 || (size_t)length >= sizeof text) {
        snprintf(out, size, "the name is too long");
        return -1;
    }
    /* A round trip through zstd, so that the library is really called. */
    char packed[ZSTD_COMPRESSBOUND(sizeof text)];
    size_t packed_size = ZSTD_compress(packed, sizeof packed, text, (size_t)length, 3);
    if (ZSTD_isError(packed_size)) {
        snprintf(out, size, "ZSTD_compress: %s", ZSTD_getErrorName(packed_size));
        return -1;
    }
    char unpacked[sizeof text];
    size_t unpacked_size = ZSTD_decompress(unpacked, sizeof unpacked, packed, packed_size);
    if (ZSTD_isError(unpacked_size)) {
        snprintf(out, size, "ZSTD_decompress: %s", ZSTD_getErrorName(unpacked_size));
        return -1;
    }
    /* The terminator was not compressed, so the precision bounds the read of unpacked. */
    snprintf(out, size, "%.*s (%zu bytes through zstd as %zu)", (int)unpacked_size, unpacked,
             unpacked_size, packed_size);
    return 0;
}

const char *greet_zstd_version(void) { return ZSTD_versionString(); }
