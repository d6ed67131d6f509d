// Path templates: expansion of "{NAME}" variables into a concrete path.
#pragma once

#include <cstddef>

// Variables through which an expansion hands its run-unique values to later
// expansions, here and in every process that inherits the environment.
inline constexpr const char ENV_PARENT[] = "MOLVEX_ONEFILE_PARENT";
inline constexpr const char ENV_TIME_US[] = "MOLVEX_ONEFILE_TIME_US";
inline constexpr const char ENV_RANDOM[] = "MOLVEX_ONEFILE_RANDOM";
inline constexpr const char ENV_START[] = "MOLVEX_ONEFILE_START";

// Expands pattern into buffer, which has capacity bytes (terminator
// included, at least 1). Returns true on success; false when a name is not
// recognised or a literal byte does not fit, with what was expanded so far
// left NUL-terminated in buffer. A value that does not fit, or a
// MOLVEX_ONEFILE_PARENT that is not a decimal number, ends the process
// through abort. Publishes generated run-unique values in the environment
// (MOLVEX_ONEFILE_TIME_US, MOLVEX_ONEFILE_RANDOM, MOLVEX_ONEFILE_START).
bool expand_template(char* buffer, const char* pattern, std::size_t capacity);

// The file this process runs from, which {PROGRAM} names: the launcher's
// own path, read from "/proc/self/exe" on the first call and kept
// (launcher/program_path.cpp); nullptr when it cannot be read. Whoever
// links the expander supplies it (molvex-pack checks a template against
// its own stand-in).
const char* program_path();
