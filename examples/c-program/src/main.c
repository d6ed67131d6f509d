/* The example's main program: greets through libgreet, which compresses
 * with libzstd. With --where it also says which files the code it ran was
 * loaded from, to show that the copies packed into lib/ are used and not
 * the system's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "greet.h"

/* Prints the canonical path, so that "bin/../lib/x.so", which is how the
 * loader names a library found through $ORIGIN/../lib, reads as lib/x.so. */
static void print_path(const char *label, const char *path) {
    char resolved[PATH_MAX];
    printf("%s %s\n", label, realpath(path, resolved) ? resolved : path);
}

static int print_object(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    (void)data;
    /* The main program has an empty name; the vDSO is no file. */
    if (info->dlpi_name[0] == '/') print_path("object", info->dlpi_name);
    return 0;
}

int main(int argc, char **argv) {
    int where = argc > 1 && strcmp(argv[1], "--where") == 0;
    const char *name = argc > 1 + where ? argv[1 + where] : "world";

    char message[512];
    if (greet(name, message, sizeof message) != 0) {
        fprintf(stderr, "greeter: %s\n", message);
        return 1;
    }
    printf("%s with zstd %s\n", message, greet_zstd_version());
    if (!where) return 0;

    const char *unpacked = getenv("MOLVEX_ONEFILE_UNPACKED");
    if (unpacked) print_path("unpacked", unpacked);
    Dl_info info;
    if (dladdr((void *)greet, &info) && info.dli_fname) print_path("greet()", info.dli_fname);
    dl_iterate_phdr(print_object, NULL);
    return 0;
}
