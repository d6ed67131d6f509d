// The text of an error number, as strerror gives it in the C locale.
#pragma once

// strerror would go through the C library's message catalogues and locale
// machinery, which a statically linked launcher must not reach; the launcher
// never sets a locale, so the untranslated text is what strerror gave.
// Unknown numbers read "Unknown error N", as with strerror.

// Room for "Unknown error " and a number of any sign.
inline constexpr int UNKNOWN_ERROR_CAPACITY = 40;

// Async-signal-safe: no lock, no allocation; the text of an unknown number
// is written into unknown.
const char* error_description(int error_number, char (&unknown)[UNKNOWN_ERROR_CAPACITY]);

// The same, the text of an unknown number in one static buffer, valid until
// the next call (for the main flow, not for a signal handler).
const char* error_description(int error_number);
