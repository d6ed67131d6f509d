// The home folder of a user from the password file, read directly: the
// launcher is linked statically and must not reach the C library's name
// service switch, which would need its shared libraries at run time.
// Private to the template expander; declared here so that the reader can be
// checked against files of its own.
#pragma once

#include <sys/types.h>

#include <cstddef>

inline constexpr const char PASSWORD_FILE[] = "/etc/passwd";

enum class HomeLookup {
    found,     // home holds the home field of the first entry for the user id
    missing,   // no entry, or the file cannot be read
    too_long,  // the entry's home field does not fit capacity bytes with its terminator
};

// Reads the password file at `path` and copies into home (capacity bytes)
// the home field (the sixth) of the first well-formed line whose user id
// field (the third) is the decimal number `uid`. The field is taken as it
// stands, empty or relative included, as the C library's lookup gives it.
// A line is well-formed when its user and group id fields are decimal
// numbers and it has a home field; blank lines, comments ("#") and the
// "+"/"-" lines of the NIS compatibility syntax are skipped, as are lines
// with a NUL byte. Lines of any length are read through a fixed buffer.
// Unless the result is found, the bytes of home are unspecified.
HomeLookup home_from_password_file(const char* path, uid_t uid, char* home, std::size_t capacity);
