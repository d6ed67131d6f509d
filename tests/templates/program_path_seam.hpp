// Test stand-in for the launcher's program_path: the tests decide which path
// the template expander sees as the launcher's own file.
#pragma once

// path is kept as given (not copied); nullptr makes program_path fail.
void set_program_path(const char* path);
