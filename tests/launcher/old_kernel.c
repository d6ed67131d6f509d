/* Runs a program as on an older kernel: a seccomp filter makes the named
   system calls fail as a kernel without them fails them, then the program
   is executed under it (the filter stays for everything it starts).

     old-kernel RULE... -- PROGRAM ARGUMENT...

   RULE is CALL=ERRNO (every call fails: ENOSYS for a call the kernel does
   not have) or CALL:N:VALUE=ERRNO (only calls whose argument N, from 0,
   has this value in its low 32 bits: EINVAL for a flag or advice that the
   kernel does not know). CALL is a name of the table below, ERRNO one of
   ENOSYS, EINVAL, EBADF. Exit code 125 for a bad rule or a filter that
   cannot be installed, 127 when PROGRAM cannot be executed. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

struct named {
    const char* name;
    long value;
};

static const struct named calls[] = {
    {"renameat2", SYS_renameat2},
    {"close_range", 436},
    {"madvise", SYS_madvise},
    {"fstatfs", SYS_fstatfs},
    {"faccessat2", 439},
    {"rseq", 334},
    {"getrandom", SYS_getrandom},
    {"statx", 332},
    {"clone3", 435},
    {"execveat", SYS_execveat},
    {"pidfd_open", 434},
    {"openat2", 437},
    {"memfd_create", SYS_memfd_create},
    {"copy_file_range", 326},
    {"pidfd_send_signal", 424},
    {"pidfd_getfd", 438},
    {"epoll_pwait2", 441},
    {"close", SYS_close},
};

static const struct named errors[] = {{"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EBADF", EBADF}};

static long look_up(const struct named* table, size_t count, const char* name, size_t length) {
    for (size_t i = 0; i < count; ++i) {
        if (strlen(table[i].name) == length && strncmp(table[i].name, name, length) == 0)
            return table[i].value;
    }
    return -1;
}

#define MAX_RULES 32
/* Per rule at most five instructions; two before the rules, one after. */
static struct sock_filter program[3 + 5 * MAX_RULES];

static void add(size_t* count, struct sock_filter instruction) { program[(*count)++] = instruction; }

static int add_rule(size_t* count, const char* rule) {
    const char* equals = strchr(rule, '=');
    if (equals == NULL) return 0;
    const char* colon = memchr(rule, ':', (size_t)(equals - rule));
    const char* name_end = colon != NULL ? colon : equals;
    long call = look_up(calls, sizeof calls / sizeof calls[0], rule, (size_t)(name_end - rule));
    long error = look_up(errors, sizeof errors / sizeof errors[0], equals + 1, strlen(equals + 1));
    if (call < 0 || error < 0) return 0;
    struct sock_filter fail = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)error);
    add(count, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    if (colon == NULL) {
        add(count, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, 1));
        add(count, fail);
        return 1;
    }
    char* end;
    unsigned long argument = strtoul(colon + 1, &end, 10);
    if (*end != ':' || argument > 5) return 0;
    unsigned long value = strtoul(end + 1, &end, 0);
    if (end != equals) return 0;
    add(count, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)call, 0, 3));
    /* The low half of the argument (x86-64 is little-endian). */
    add(count, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                            offsetof(struct seccomp_data, args) + 8 * argument));
    add(count, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)value, 0, 1));
    add(count, fail);
    return 1;
}

int main(int argc, char** argv) {
    size_t count = 0;
    /* Other architectures' calls (an i386 int 0x80) pass: none is made. */
    add(&count, (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    add(&count, (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 0));
    int at = 1;
    for (int rules = 0; at < argc && strcmp(argv[at], "--") != 0; ++at, ++rules) {
        if (rules == MAX_RULES || !add_rule(&count, argv[at])) {
            fprintf(stderr, "old-kernel: bad rule '%s'\n", argv[at]);
            return 125;
        }
    }
    if (at + 1 >= argc) {
        fputs("usage: old-kernel RULE... -- PROGRAM ARGUMENT...\n", stderr);
        return 125;
    }
    size_t allow = count;
    add(&count, (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    /* A call of another architecture jumps straight to the final allow. */
    program[1].jf = (unsigned char)(allow - 2);
    struct sock_fprog filter = {(unsigned short)count, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        perror("old-kernel: seccomp filter");
        return 125;
    }
    execv(argv[at + 1], argv + at + 1);
    perror("old-kernel: exec");
    return 127;
}
