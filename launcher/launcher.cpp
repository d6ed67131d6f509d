/*
 * Defines the run's shared paths and flags, and the helpers that join text and report errors.
 */
#include "launcher.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "error_description.hpp"

char extraction_directory[PATH_CAPACITY];
char main_program_path[PATH_CAPACITY];

volatile std::sig_atomic_t child_pid = 0;
volatile std::sig_atomic_t cleanup_armed = 0;
volatile std::sig_atomic_t extraction_directory_created = 0;

// No input may overlap buffer: snprintf leaves that undefined, so copy a path before extending it.
void join_text(char* buffer, std::size_t capacity, const char* first, const char* separator,
               const char* second) {
    int length = std::snprintf(buffer, capacity, "%s%s%s", first, separator, second);
    // The length excludes the terminator, so 8 characters in a capacity of 8 are already cut.
    if (length < 0 || static_cast<std::size_t>(length) >= capacity) std::abort();
}

void report_error(const char* label, int error_number) {
    std::fprintf(stderr, "%s: %s\n", label, error_description(error_number));
}
