// The text of an error number, as strerror gives it in the C locale.
#pragma once

// strerror would go through the C library's message catalogues and locale
// machinery, which a statically linked launcher must not reach; the launcher
// never sets a locale, so the untranslated text is what strerror gave.
// Unknown numbers read "Unknown error N", as with strerror. The text of an
// unknown number lives in one static buffer, valid until the next call.
const char* error_description(int error_number);
