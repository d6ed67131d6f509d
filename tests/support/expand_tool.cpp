// Expands the template given as its argument with the real program_path,
// so that the launcher-path variables can be checked in a process whose
// executable file has a name of the test's choosing. Prints the result and
// exits 0, or exits 1 when the expansion fails.
#include <cstdio>

#include "launcher.hpp"
#include "path_template.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char buffer[PATH_CAPACITY];
    if (!expand_template(buffer, argv[1], sizeof buffer)) return 1;
    std::puts(buffer);
    return 0;
}
