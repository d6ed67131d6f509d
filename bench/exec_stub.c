/* The least that a later start in reuse mode can cost: a static program
   that execs the already unpacked program (argv[1]) in its own place with
   the remaining arguments: no fork, no wait, nothing checked. The launcher
   in reuse mode does the same once it has checked the cache entry; the
   benchmark times its later starts against this stub (and against the
   trampoline, which stays as the program's parent). */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: exec-stub PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    execv(argv[1], argv + 1);
    return 127;
}
