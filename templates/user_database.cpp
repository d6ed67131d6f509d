#include "user_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The fields of a password line, by position: name, password, uid, gid,
// gecos, home, shell.
constexpr int UID_FIELD = 2;
constexpr int GID_FIELD = 3;
constexpr int HOME_FIELD = 5;

// The state of the line being read. The file is read in chunks, so a line
// (and a field) may span several reads; nothing but this state is carried
// from one byte to the next.
struct LineState {
    bool at_start = true;  // only blanks seen so far on this line
    bool skipped = false;  // a comment, a compatibility line or malformed: ignored to its end
    bool matches = false;  // the uid field was the user's
    int field = 0;
    std::uint64_t number = 0;   // the uid or gid field's value so far
    bool number_valid = false;  // at least one digit, only digits, no overflow
    std::size_t home_length = 0;
    bool home_too_long = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_number_field(int field) { return field == UID_FIELD || field == GID_FIELD; }

// Ends the current field. False when the line is thereby known not to be
// the user's well-formed entry.
bool end_field(LineState& line, uid_t uid) {
    if (is_number_field(line.field) && !line.number_valid) return false;
    if (line.field == UID_FIELD) {
        line.matches = line.number == static_cast<std::uint64_t>(uid);
        if (!line.matches) return false;
    }
    return true;
}

// The home field is complete: the lookup ends when the line matched.
bool entry_complete(const LineState& line) { return line.matches && line.field == HOME_FIELD; }

}  // namespace

HomeLookup home_from_password_file(const char* path, uid_t uid, char* home, std::size_t capacity) {
    if (capacity == 0) return HomeLookup::too_long;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return HomeLookup::missing;

    LineState line;
    char chunk[4096];
    HomeLookup result = HomeLookup::missing;
    bool done = false;
    while (!done) {
        ssize_t received = read(fd, chunk, sizeof chunk);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) break;
        // The end of the file ends the last line as a newline would.
        const bool at_end = received == 0;
        const ssize_t count = at_end ? 1 : received;
        for (ssize_t i = 0; i < count && !done; ++i) {
            const char c = at_end ? '\n' : chunk[i];
            if (c == '\n') {
                if (!line.skipped && !line.at_start && end_field(line, uid) && entry_complete(line)) {
                    done = true;
                    break;
                }
                line = LineState{};
                continue;
            }
            if (line.skipped) continue;
            if (line.at_start) {
                if (is_blank(c)) continue;
                line.at_start = false;
                if (c == '#' || c == '+' || c == '-') {
                    line.skipped = true;
                    continue;
                }
            }
            if (c == '\0') {
                line.skipped = true;
            } else if (c == ':') {
                if (!end_field(line, uid)) {
                    line.skipped = true;
                } else if (entry_complete(line)) {
                    done = true;
                } else {
                    ++line.field;
                    line.number = 0;
                    line.number_valid = false;
                }
            } else if (is_number_field(line.field)) {
                // A user or group id is 32 bits wide; a longer number is no id.
                const bool digit = c >= '0' && c <= '9';
                if (!digit || line.number > (UINT32_MAX - static_cast<unsigned>(c - '0')) / 10) {
                    line.skipped = true;
                } else {
                    line.number = line.number * 10 + static_cast<unsigned>(c - '0');
                    line.number_valid = true;
                }
            } else if (line.field == HOME_FIELD && line.matches) {
                if (line.home_length + 1 < capacity) {
                    home[line.home_length++] = c;
                } else {
                    line.home_too_long = true;
                }
            }
        }
        if (at_end) break;
    }
    close(fd);
    if (done) {
        result = line.home_too_long ? HomeLookup::too_long : HomeLookup::found;
        if (result == HomeLookup::found) home[line.home_length] = '\0';
    }
    return result;
}
