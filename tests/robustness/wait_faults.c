/* Makes a launcher's waits for its main program fail, loaded with
   LD_PRELOAD. Only the process whose executable is MOLVEX_WAIT_FAULT_EXE is
   affected: the launcher, not the main program it starts.

     MOLVEX_WAIT_FAULT  waitid:E          every waitid fails with errno E
                        waitpid-nohang:E  every waitpid with WNOHANG fails
                                          with errno E

   The shutdown polls with waitpid from the launcher's signal handler, so
   the wrappers do nothing there that is not async-signal-safe: the real
   functions are looked up once, at load time. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int (*real_waitid)(idtype_t, id_t, siginfo_t*, int);
static pid_t (*real_waitpid)(pid_t, int*, int);
static int fail_waitid = 0;
static int fail_waitpid_nohang = 0;
static int fault_errno = 0;

static int starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

__attribute__((constructor)) static void choose_fault(void) {
    real_waitid = (int (*)(idtype_t, id_t, siginfo_t*, int))dlsym(RTLD_NEXT, "waitid");
    real_waitpid = (pid_t(*)(pid_t, int*, int))dlsym(RTLD_NEXT, "waitpid");
    if (real_waitid == NULL || real_waitpid == NULL) abort();
    const char* exe = getenv("MOLVEX_WAIT_FAULT_EXE");
    const char* fault = getenv("MOLVEX_WAIT_FAULT");
    if (exe == NULL || fault == NULL) return;
    char own[4096];
    ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
    if (length < 0) return;
    own[length] = '\0';
    if (strcmp(own, exe) != 0) return;
    const char* number = strchr(fault, ':');
    if (number == NULL) return;
    fault_errno = atoi(number + 1);
    fail_waitid = starts_with(fault, "waitid:");
    fail_waitpid_nohang = starts_with(fault, "waitpid-nohang:");
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    if (fail_waitid) {
        errno = fault_errno;
        return -1;
    }
    return real_waitid(type, id, info, options);
}

pid_t waitpid(pid_t pid, int* status, int options) {
    if (fail_waitpid_nohang && (options & WNOHANG)) {
        errno = fault_errno;
        return -1;
    }
    return real_waitpid(pid, status, options);
}
