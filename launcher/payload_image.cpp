// The seam between the record's readers and the image: the payload's
// first byte and the record's, as a packed launcher holds them. Every
// field of the record is read through record_begin() (record_fields.cpp),
// so a program that links the launcher's code without an image of its own
// (a test, the benchmark, a fuzz target) supplies these two and a record
// image, and nothing else.
#include "launcher.hpp"
#include "payload_symbols.h"

// Defined by payload_image.S. The record's bytes are written by molvex-pack
// after the link, so they are read here through symbols whose contents the
// compiler cannot see.
extern "C" {
extern const unsigned char* const MOLVEX_PAYLOAD_ADDRESS __attribute__((visibility("hidden")));
extern const unsigned char MOLVEX_RECORD[MOLVEX_RECORD_SIZE] __attribute__((visibility("hidden")));
}

const unsigned char* payload_begin() { return MOLVEX_PAYLOAD_ADDRESS; }

const unsigned char* record_begin() { return MOLVEX_RECORD; }
