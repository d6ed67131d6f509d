/* Fault injection for the launcher tests, loaded with LD_PRELOAD.

   Some failures cannot be provoked from outside a launcher run: the
   extraction directory's name is random, /proc/self/exe is always readable,
   root is not stopped by permissions. This library makes a few C library
   calls fail on request, in the process whose executable is MOLVEX_FAULT_EXE
   only: the launcher under test and its forked child until the exec. Every
   other process that inherits LD_PRELOAD (the probe among them) runs
   unchanged.

     MOLVEX_FAULT   occupy:dir         before the first access or mkdir of the
                    occupy:file        extraction directory, something is put
                    occupy:link:PATH   at its path: a directory holding a file
                                       "planted", a regular file, or a
                                       symbolic link to PATH
                    race:dir ...       the same, but only just before the
                                       mkdir (or mkdirat of its name)
                    readlink-exe:E     readlink("/proc/self/exe") fails, errno E
                    fork:E             fork fails with errno E
                    fstat:E:SUFFIX     fstat of a descriptor whose file's path
                    fchmod:E:SUFFIX    ends in SUFFIX fails with errno E
                    execv:E:N          the first N calls of execv fail with E
                    mkdir:E:SUFFIX     mkdir of a path ending in SUFFIX fails
                                       with errno E
                    raise-before-execv:S  execv first raises signal S in the
                                       calling process (the forked child,
                                       its signals let through again)
                    waitid:E           every waitid fails with errno E
                    waitpid-nohang:E   every waitpid with WNOHANG fails with E
                    hold-open:SUFFIX   the first openat of a name ending in
                                       SUFFIX, or the first write into a
                    hold-write:SUFFIX  file whose path ends in SUFFIX, first
                                       writes "held" to the fifo
                                       MOLVEX_FAULT_NOTIFY, then waits for a
                                       signal that the launcher's handler
                                       takes, and only then goes on
     MOLVEX_FAULT_GATE  with hold-*: the held call waits instead for a line
                        from this fifo (self-service requests install no
                        signal handlers to end the wait)
     MOLVEX_FAULT_LOG  when set, every execv call appends a line "execv" to
                       this file (the retries can be counted)

   E is a decimal errno value. The launcher polls with waitpid from its
   signal handler, so the wait wrappers do nothing there that is not
   async-signal-safe: their real functions are looked up at load time. */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int active = 0;
static const char* fault = "";
static int fault_errno = 0;
static const char* fault_suffix = "";
static long execv_failures_left = 0;
static int occupied = 0;
static int (*real_waitid)(idtype_t, id_t, siginfo_t*, int);
static pid_t (*real_waitpid)(pid_t, int*, int);

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) abort();
    return symbol;
}

static ssize_t real_readlink(const char* path, char* buffer, size_t size) {
    ssize_t (*function)(const char*, char*, size_t) = next_symbol("readlink");
    return function(path, buffer, size);
}

static int real_mkdir(const char* path, mode_t mode) {
    int (*function)(const char*, mode_t) = next_symbol("mkdir");
    return function(path, mode);
}

static int starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

__attribute__((constructor)) static void choose_fault(void) {
    real_waitid = (int (*)(idtype_t, id_t, siginfo_t*, int))next_symbol("waitid");
    real_waitpid = (pid_t(*)(pid_t, int*, int))next_symbol("waitpid");
    const char* exe = getenv("MOLVEX_FAULT_EXE");
    const char* requested = getenv("MOLVEX_FAULT");
    if (exe == NULL || requested == NULL) return;
    char own[4096];
    ssize_t length = real_readlink("/proc/self/exe", own, sizeof own - 1);
    if (length < 0) return;
    own[length] = '\0';
    if (strcmp(own, exe) != 0) return;
    active = 1;
    fault = requested;
    const char* argument = strchr(requested, ':');
    if (argument == NULL || starts_with(requested, "occupy:") || starts_with(requested, "race:")) return;
    if (starts_with(requested, "hold-")) {
        fault_suffix = argument + 1;
        return;
    }
    char* rest = NULL;
    fault_errno = (int)strtol(argument + 1, &rest, 10);
    if (*rest == ':') {
        fault_suffix = rest + 1;
        execv_failures_left = strtol(rest + 1, NULL, 10);
    }
}

static int fault_is(const char* call) {
    size_t length = strlen(call);
    return active && strncmp(fault, call, length) == 0 && fault[length] == ':';
}

static int descriptor_path_matches(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = real_readlink(link, path, sizeof path - 1);
    if (length < 0) return 0;
    path[length] = '\0';
    size_t suffix_length = strlen(fault_suffix);
    return (size_t)length >= suffix_length && strcmp(path + length - suffix_length, fault_suffix) == 0;
}

static void write_planted(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, "planted\n", 8) != 8) abort();
    close(fd);
}

/* Something appears at the extraction directory's path just before the
   launcher first looks at it (or, for "race", just before it makes it), as
   if another process had been quicker. */
static void occupy_if_extraction_directory(const char* path, int at_mkdir) {
    if (occupied || !(fault_is("occupy") || (at_mkdir && fault_is("race")))) return;
    const char* temp = getenv("TMPDIR");
    if (temp == NULL) temp = "/tmp";
    size_t temp_length = strlen(temp);
    if (strncmp(path, temp, temp_length) != 0 || !starts_with(path + temp_length, "/onefile_")) return;
    if (strchr(path + temp_length + 1, '/') != NULL) return;
    occupied = 1;
    const char* kind = strchr(fault, ':') + 1;
    if (strcmp(kind, "dir") == 0) {
        if (real_mkdir(path, 0700) != 0) abort();
        char planted[4096];
        snprintf(planted, sizeof planted, "%s/planted", path);
        write_planted(planted);
    } else if (strcmp(kind, "file") == 0) {
        write_planted(path);
    } else if (starts_with(kind, "link:")) {
        if (symlink(kind + strlen("link:"), path) != 0) abort();
    }
}

static int held = 0;

static int ends_with(const char* text, const char* suffix) {
    size_t length = strlen(text), suffix_length = strlen(suffix);
    return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

/* Announces that the launcher is held here, then waits until a signal's
   handler has run. Every signal is held back from before the announcement
   until the wait, so that one sent right after it is not handled before the
   wait begins (which would then never end). */
static void hold(void) {
    held = 1;
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    const char* notify = getenv("MOLVEX_FAULT_NOTIFY");
    int fd = notify == NULL ? -1 : open(notify, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "held\n", 5) != 5) abort();
        close(fd);
    }
    const char* gate = getenv("MOLVEX_FAULT_GATE");
    if (gate == NULL) {
        sigsuspend(&saved);
    } else {
        char byte;
        fd = open(gate, O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && read(fd, &byte, 1) == 1 && byte != '\n') {
        }
        if (fd >= 0) close(fd);
    }
    sigprocmask(SIG_SETMASK, &saved, NULL);
}

static int real_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    int (*function)(int, const char*, int, ...) = next_symbol("openat");
    return function(dir_fd, name, flags, mode);
}

int openat(int dir_fd, const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    if (!held && fault_is("hold-open") && ends_with(name, fault_suffix)) hold();
    return real_openat(dir_fd, name, flags, mode);
}

int openat64(int dir_fd, const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    return openat(dir_fd, name, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    if (!held && fault_is("hold-write") && descriptor_path_matches(fd)) hold();
    ssize_t (*function)(int, const void*, size_t) = next_symbol("write");
    return function(fd, data, size);
}

int access(const char* path, int mode) {
    occupy_if_extraction_directory(path, 0);
    int (*function)(const char*, int) = next_symbol("access");
    return function(path, mode);
}

int mkdir(const char* path, mode_t mode) {
    occupy_if_extraction_directory(path, 1);
    if (fault_is("mkdir") && ends_with(path, fault_suffix)) {
        errno = fault_errno;
        return -1;
    }
    return real_mkdir(path, mode);
}

/* The launcher makes its extraction directory relative to the descriptor of
   the temporary directory, by its last component. */
int mkdirat(int dir_fd, const char* name, mode_t mode) {
    if (dir_fd != AT_FDCWD && starts_with(name, "onefile_") && strchr(name, '/') == NULL) {
        const char* temp = getenv("TMPDIR");
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", temp == NULL ? "/tmp" : temp, name);
        occupy_if_extraction_directory(path, 1);
    }
    int (*function)(int, const char*, mode_t) = next_symbol("mkdirat");
    return function(dir_fd, name, mode);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
    if (fault_is("readlink-exe") && strcmp(path, "/proc/self/exe") == 0) {
        errno = fault_errno;
        return -1;
    }
    return real_readlink(path, buffer, size);
}

ssize_t __readlink_chk(const char* path, char* buffer, size_t size, size_t buffer_size) {
    if (size > buffer_size) abort();
    return readlink(path, buffer, size);
}

pid_t fork(void) {
    if (fault_is("fork")) {
        errno = fault_errno;
        return -1;
    }
    pid_t (*function)(void) = next_symbol("fork");
    return function();
}

int fstat(int fd, struct stat* status) {
    if (fault_is("fstat") && descriptor_path_matches(fd)) {
        errno = fault_errno;
        return -1;
    }
    int (*function)(int, struct stat*) = next_symbol("fstat");
    return function(fd, status);
}

int fstat64(int fd, struct stat64* status) {
    if (fault_is("fstat") && descriptor_path_matches(fd)) {
        errno = fault_errno;
        return -1;
    }
    int (*function)(int, struct stat64*) = next_symbol("fstat64");
    return function(fd, status);
}

int fchmod(int fd, mode_t mode) {
    if (fault_is("fchmod") && descriptor_path_matches(fd)) {
        errno = fault_errno;
        return -1;
    }
    int (*function)(int, mode_t) = next_symbol("fchmod");
    return function(fd, mode);
}

int execv(const char* path, char* const argv[]) {
    if (active) {
        const char* log = getenv("MOLVEX_FAULT_LOG");
        if (log != NULL) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) {
                if (write(fd, "execv\n", 6) != 6) abort();
                close(fd);
            }
        }
        if (fault_is("raise-before-execv")) raise(fault_errno);
        if (fault_is("execv") && execv_failures_left > 0) {
            --execv_failures_left;
            errno = fault_errno;
            return -1;
        }
    }
    int (*function)(const char*, char* const[]) = next_symbol("execv");
    return function(path, argv);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    if (fault_is("waitid")) {
        errno = fault_errno;
        return -1;
    }
    return real_waitid(type, id, info, options);
}

pid_t waitpid(pid_t pid, int* status, int options) {
    if (fault_is("waitpid-nohang") && (options & WNOHANG)) {
        errno = fault_errno;
        return -1;
    }
    return real_waitpid(pid, status, options);
}
