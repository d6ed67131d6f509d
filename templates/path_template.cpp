#include "path_template.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "payload_format.hpp"
#include "random_text.hpp"
#include "template_variables.hpp"
#include "user_database.hpp"

namespace {

// The output under construction. The variables that expand an inner
// template pass this same state down, so the inner expansion continues the
// outer output, its length and its remaining capacity, and its removal of
// trailing slashes reaches back over everything written before it.
struct Output {
    char* buffer;
    std::size_t length;     // bytes before the terminator
    std::size_t remaining;  // capacity minus length; the terminator's byte keeps it >= 1
};

bool expand_into(Output& out, const char* pattern);

// Own ASCII folding rather than strcasecmp: the result must not depend on
// a locale that an embedding program might have set.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_ignoring_case(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool append_literal(Output& out, char byte) {
    if (out.remaining < 2) return false;
    out.buffer[out.length++] = byte;
    out.buffer[out.length] = '\0';
    --out.remaining;
    return true;
}

// A value that does not fit is not cut: a shortened path would name some
// other place, possibly one that belongs to someone else.
void append_value(Output& out, const char* value) {
    const std::size_t size = std::strlen(value);
    if (size >= out.remaining) std::abort();
    std::memcpy(out.buffer + out.length, value, size + 1);
    out.length += size;
    out.remaining -= size;
}

void truncate_output(Output& out, std::size_t length) {
    out.remaining += out.length - length;
    out.length = length;
    out.buffer[length] = '\0';
}

// Acts on the whole output on purpose: an empty or all-slash value must not
// leave "a//b" behind when the template reads "a/{TEMP}/b".
void remove_trailing_slashes(Output& out) {
    std::size_t length = out.length;
    while (length > 0 && out.buffer[length - 1] == '/') --length;
    truncate_output(out, length);
}

// Publishing makes every later expansion, here and in processes that inherit
// the environment, arrive at the same value. A failed setenv only loses that.
void publish(const char* variable, const char* value) { (void)setenv(variable, value, 1); }

bool expand_temp(Output& out) {
    const char* value = std::getenv("TMPDIR");
    append_value(out, value != nullptr ? value : "/tmp");
    remove_trailing_slashes(out);
    return true;
}

bool expand_program(Output& out) {
    const char* path = program_path();
    if (path == nullptr) return false;
    append_value(out, path);
    return true;
}

bool expand_program_base(Output& out) {
    const std::size_t start = out.length;
    if (!expand_into(out, "{PROGRAM}")) return false;
    // Only the path just appended may lose its suffix, never bytes that stood
    // before the variable.
    constexpr std::size_t SUFFIX_LENGTH = 4;
    if (out.length - start >= SUFFIX_LENGTH &&
        ascii_equal_ignoring_case(out.buffer + out.length - SUFFIX_LENGTH, ".bin", SUFFIX_LENGTH)) {
        truncate_output(out, out.length - SUFFIX_LENGTH);
    }
    return true;
}

// The directory that holds the launcher file, formed as dirname forms it:
// everything before the path's last "/", but "/" itself when that slash is
// the path's first byte (a launcher in the root directory), and "." for a
// path without any slash. No trailing slashes are removed afterwards. The
// whole path is appended before it is cut, so a path that does not fit
// aborts even when its directory would fit.
bool expand_program_dir(Output& out) {
    const std::size_t start = out.length;
    if (!expand_into(out, "{PROGRAM}") || out.length == start) return false;
    std::size_t after_slash = out.length;
    while (after_slash > start && out.buffer[after_slash - 1] != '/') --after_slash;
    if (after_slash == start) {
        // The path has at least one byte, so "." replaces it in place.
        out.buffer[start] = '.';
        truncate_output(out, start + 1);
    } else if (after_slash - 1 == start) {
        truncate_output(out, start + 1);
    } else {
        truncate_output(out, after_slash - 1);
    }
    return true;
}

// An inherited MOLVEX_ONEFILE_PARENT that is not a plain decimal number means
// the environment was tampered with; the directory name must not carry it.
bool expand_pid(Output& out) {
    const char* parent = std::getenv(ENV_PARENT);
    if (parent != nullptr) {
        if (parent[0] == '\0') std::abort();
        for (const char* digit = parent; *digit != '\0'; ++digit) {
            if (*digit < '0' || *digit > '9') std::abort();
        }
        append_value(out, parent);
        return true;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    append_value(out, text);
    return true;
}

// Without HOME, the real user's entry in the password file. The home field
// is read straight into the output; one that does not fit aborts, as any
// value that does not fit does.
bool expand_home(Output& out) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        append_value(out, home);
    } else {
        switch (home_from_password_file(PASSWORD_FILE, getuid(), out.buffer + out.length, out.remaining)) {
            case HomeLookup::found: {
                const std::size_t size = std::strlen(out.buffer + out.length);
                out.length += size;
                out.remaining -= size;
                break;
            }
            case HomeLookup::too_long:
                std::abort();
            case HomeLookup::missing:
                out.buffer[out.length] = '\0';
                return false;
        }
    }
    remove_trailing_slashes(out);
    return true;
}

// A relative XDG_CACHE_HOME is ignored, as the base directory convention
// asks, rather than resolved against whatever the working directory is.
bool expand_cache_dir(Output& out) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        append_value(out, cache);
    } else if (!expand_into(out, "{HOME}/.cache")) {
        return false;
    }
    remove_trailing_slashes(out);
    return true;
}

// Room for any generated value: "%ld_%ld" of a time, 11 random characters.
constexpr std::size_t GENERATED_CAPACITY = 48;

// A value published by an earlier expansion is used as it stands; otherwise
// generate writes a fresh one, which is published and then used.
bool append_published(Output& out, const char* variable, void (*generate)(char* text, std::size_t size)) {
    const char* published = std::getenv(variable);
    if (published != nullptr) {
        append_value(out, published);
        return true;
    }
    char text[GENERATED_CAPACITY];
    generate(text, sizeof text);
    publish(variable, text);
    append_value(out, text);
    return true;
}

void generate_random(char* text, std::size_t) {
    unsigned char bytes[RANDOM_BYTES];
    // One call where the kernel has it (3.17 on); /dev/urandom before that,
    // and while the kernel's pool is not yet ready (then getrandom would
    // wait, and GRND_NONBLOCK makes it fail instead).
    ssize_t received = getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
    if (received != static_cast<ssize_t>(sizeof bytes)) {
        const int descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0) {
            received = read(descriptor, bytes, sizeof bytes);
            close(descriptor);
        }
    }
    if (received != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness, address-space layout and the cycle
        // counter still keep two runs apart; no message, the name only needs
        // to be new, not secret.
        xorshift_bytes(fold_random_seed(reinterpret_cast<std::uintptr_t>(&received), __rdtsc()), bytes);
    }
    static_assert(RANDOM_TEXT_LENGTH + 1 <= GENERATED_CAPACITY);
    encode_base64url(bytes, text);
}

// tv_usec stays below one million: always six digits.
void generate_time_us(char* text, std::size_t size) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::snprintf(text, size, "%06ld", static_cast<long>(now.tv_usec));
}

void generate_time(char* text, std::size_t size) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::snprintf(text, size, "%ld_%ld", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
}

bool expand_random(Output& out) { return append_published(out, ENV_RANDOM, generate_random); }

bool expand_time_us(Output& out) { return append_published(out, ENV_TIME_US, generate_time_us); }

bool expand_time(Output& out) { return append_published(out, ENV_START, generate_time); }

// The expansion of each variable of TEMPLATE_VARIABLES.
bool expand_known(Output& out, TemplateVariableId id) {
    switch (id) {
        case TemplateVariableId::temp:
            return expand_temp(out);
        case TemplateVariableId::program:
            return expand_program(out);
        case TemplateVariableId::program_base:
            return expand_program_base(out);
        case TemplateVariableId::program_dir:
            return expand_program_dir(out);
        case TemplateVariableId::pid:
            return expand_pid(out);
        case TemplateVariableId::home:
            return expand_home(out);
        case TemplateVariableId::cache_dir:
            return expand_cache_dir(out);
        case TemplateVariableId::random:
            return expand_random(out);
        case TemplateVariableId::time_us:
            return expand_time_us(out);
        case TemplateVariableId::time:
            return expand_time(out);
    }
    return false;
}

// A name that overflowed the name buffer (1024 bytes or more) cannot be one
// of the short recognised names, so it fails like any other unknown name.
bool expand_variable(Output& out, const char* name, std::size_t length) {
    if (length >= NAME_CAPACITY) return false;
    const TemplateVariable* variable = template_variable(std::string_view(name, length));
    return variable != nullptr && expand_known(out, variable->id);
}

bool expand_into(Output& out, const char* pattern) {
    char name[NAME_CAPACITY];
    std::size_t name_length = 0;
    bool name_open = false;
    for (const char* next = pattern; *next != '\0'; ++next) {
        const char byte = *next;
        if (byte == '{') {
            name_open = true;
            name_length = 0;
        } else if (byte == '}' && name_open) {
            name_open = false;
            if (!expand_variable(out, name, name_length)) return false;
        } else if (name_open) {
            // Past the buffer the bytes are only counted, so that an
            // over-long name is still told apart when it is closed, and a
            // "{" or the template's end can discard it like any open name.
            if (name_length < NAME_CAPACITY) name[name_length] = byte;
            ++name_length;
        } else if (!append_literal(out, byte)) {
            // A "}" with no name open lands here too: it is plain text.
            return false;
        }
    }
    return true;
}

}  // namespace

bool expand_template(char* buffer, const char* pattern, std::size_t capacity) {
    // Without room for the terminator there is no output to leave behind.
    if (capacity == 0) return false;
    buffer[0] = '\0';
    Output out{buffer, 0, capacity};
    return expand_into(out, pattern);
}
