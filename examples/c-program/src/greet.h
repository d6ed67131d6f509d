/* libgreet: a small shared library of the example's own, which in turn
 * needs a system library (libzstd). */
#ifndef GREET_H
#define GREET_H

#include <stddef.h>

/* Writes "Hello, NAME!" into out (at most size bytes, always terminated)
 * after sending the text through zstd and back; returns 0, or -1 with a
 * message in out when zstd failed. */
int greet(const char *name, char *out, size_t size);

/* The version of the zstd library that greet() runs with. */
const char *greet_zstd_version(void);

#endif
