#include <unistd.h>

#include "path_template.hpp"
#include "payload_format.hpp"

namespace {
// Zero-filled, and readlink is given one byte less than its size, so the
// text is always terminated (a longer link text is cut after 4095 bytes).
char own_path[PATH_CAPACITY];
bool own_path_read = false;
}  // namespace

const char* program_path() {
    if (!own_path_read) {
        // A failed read is tried again on the next call, so the caller that
        // reports the failure sees the errno of its own attempt.
        if (readlink("/proc/self/exe", own_path, sizeof own_path - 1) < 0) return nullptr;
        own_path_read = true;
    }
    return own_path;
}
