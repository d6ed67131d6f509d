/* A program that calls what a statically linked launcher must not: the
   check of the launchers' link maps must refuse each of these calls, one
   from an object of its own and one from an archive member. */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

void fixture_library_call(void);

int main(void) {
    setlocale(LC_ALL, "");
    fputs(strerror(ENOENT), stdout);
    fixture_library_call();
    return 0;
}
