/*
 * Keeps the reading position and target path in shared globals, and ends a run on damaged data in
 * order: message, descriptors, then removal.
 */
#include "payload_cursor.hpp"

#include <unistd.h>

#include <cstdio>

#include "entry_placement.hpp"
#include "extraction_directory.hpp"
#include "launcher.hpp"
#include "run_end.hpp"

PayloadWindow window{nullptr, nullptr, false};
bool window_on_payload = true;

char entry_name[NAME_CAPACITY];
char target_path[PATH_CAPACITY];
std::size_t directory_length = 0;

int unremembered_folder_fd = -1;

void forget_directories() { unpack_end(); }

void release_unpacking_descriptors() {
    forget_directories();
    if (unremembered_folder_fd >= 0) close(unremembered_folder_fd);
    unremembered_folder_fd = -1;
    int fd = extraction_directory_fd;
    if (fd >= 0) {
        // Cleared before the close, so the shared variable does not name a closed descriptor even
        // briefly.
        extraction_directory_fd = -1;
        close(fd);
    }
}

[[noreturn]] void end_failed_extraction() {
    release_unpacking_descriptors();
    end_failed_run();
}

[[noreturn]] void fail_damaged(const char* message) {
    // Printed as it stands: a message with printf placeholders would show them raw.
    std::fputs(message, stderr);
    end_failed_extraction();
}

void start_target_paths() {
    directory_length = std::strlen(extraction_directory);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the terminator comes with each name
    std::memcpy(target_path, extraction_directory, directory_length);
    // For "/tmp/x" the slash lands at index 6, and form_target_path writes each name from index 7.
    target_path[directory_length] = '/';
}
