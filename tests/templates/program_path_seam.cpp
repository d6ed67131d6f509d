/*
 * Hands program_path whatever pointer the test stored last, null until then.
 */
#include "program_path_seam.hpp"

#include "launcher.hpp"

namespace {
const char* current_path = nullptr;
}  // namespace

void set_program_path(const char* path) { current_path = path; }

const char* program_path() { return current_path; }
