// The main program packed into the files that run in a root without a C
// library (bare_root_test.cpp): linked statically, so that it needs
// nothing there either. On standard output it says how it was started,
// one "key=value" line each:
//
//   argv[i]=...    every argument, argv[0] included
//   uid=N          the real user it runs as
//   unpacked=...   MOLVEX_ONEFILE_UNPACKED, the folder it was unpacked to
//   data=...       the first line of share/data.txt in that folder
//
// and ends with the exit status that STATIC_PROGRAM_EXIT names (0 without).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) printf("argv[%d]=%s\n", i, argv[i]);
    printf("uid=%ld\n", (long)getuid());
    const char* unpacked = getenv("MOLVEX_ONEFILE_UNPACKED");
    printf("unpacked=%s\n", unpacked != NULL ? unpacked : "(unset)");
    char line[256] = "(unreadable)";
    if (unpacked != NULL) {
        char path[4096];
        snprintf(path, sizeof path, "%s/share/data.txt", unpacked);
        FILE* data = fopen(path, "r");
        if (data != NULL) {
            if (fgets(line, sizeof line, data) == NULL) line[0] = '\0';
            line[strcspn(line, "\n")] = '\0';
            fclose(data);
        }
    }
    printf("data=%s\n", line);
    const char* status = getenv("STATIC_PROGRAM_EXIT");
    return status != NULL ? atoi(status) : 0;
}
