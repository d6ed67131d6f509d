/* Holds molvex-pack at a chosen point, loaded with LD_PRELOAD: the tests of
   what happens while it packs (a termination signal, the progress line)
   need it busy for as long as they say.

     MOLVEX_HOLD_SUFFIX  opens of a path that ends in this text are counted;
                         an openat of a relative name counts as an open of
                         the path of its directory's descriptor (as
                         /proc/self/fd names it), a slash and the name
     MOLVEX_HOLD_AT      the count at which an open is held (default 1; the
                         packer opens each file once while it reads the
                         tree and once while it writes the payload)
     MOLVEX_HOLD_GATE    a fifo GATE: the held open first writes "held" to
                         the fifo GATE.held, then waits for a line from GATE,
                         then opens the file as asked

   Only one open is held. A signal that interrupts the wait
   ends it early, as it would interrupt a slow read. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int seen = 0;

static void hold_if_asked(const char* path) {
    const char* suffix = getenv("MOLVEX_HOLD_SUFFIX");
    const char* gate = getenv("MOLVEX_HOLD_GATE");
    const char* at = getenv("MOLVEX_HOLD_AT");
    if (!suffix || !gate || !path) return;
    size_t length = strlen(path), suffix_length = strlen(suffix);
    if (length < suffix_length || strcmp(path + length - suffix_length, suffix) != 0) return;
    if (++seen != (at ? atoi(at) : 1)) return;
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    char note[4096];
    snprintf(note, sizeof note, "%s.held", gate);
    int fd = real_open(note, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t ignored = write(fd, "held\n", 5);
        (void)ignored;
        close(fd);
    }
    fd = real_open(gate, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    while (read(fd, &byte, 1) == 1 && byte != '\n') {
    }
    close(fd);
}

static mode_t mode_argument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
}

/* The path that an openat of `name` relative to `dir_fd` opens, in `path`;
   `name` itself where it is absolute or relative to the working directory. */
static const char* path_at(int dir_fd, const char* name, char* path, size_t size) {
    if (dir_fd == AT_FDCWD || !name || name[0] == '/') return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    ssize_t length = readlink(link, path, size - 1);
    if (length < 0) return name;
    snprintf(path + length, size - (size_t)length, "/%s", name);
    return path;
}

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    hold_if_asked(path);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    hold_if_asked(path);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

int openat(int dir_fd, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    char path[8192];
    hold_if_asked(path_at(dir_fd, name, path, sizeof path));
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir_fd, name, flags, mode);
}

int openat64(int dir_fd, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    char path[8192];
    hold_if_asked(path_at(dir_fd, name, path, sizeof path));
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat64");
    return real(dir_fd, name, flags, mode);
}
