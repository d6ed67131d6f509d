// A small main program for launcher tests. It reports what it was started
// with and what happens to it, and behaves as the test asks, all through
// the environment it inherits from the launcher:
//
//   PROBE_REPORT   file to write the start report to: "argv[i]=...",
//                  "env=NAME=VALUE", "cwd=...", "exe=...", "execfn=..." (the
//                  path it was executed by), "ppid=...",
//                  "fd0=open" (or "closed"; also fd1, fd2: the standard
//                  descriptors as the program was started with them), and
//                  the SigBlk, SigIgn and SigCgt lines of /proc/self/status
//   PROBE_FD       descriptor (inherited) that receives "ready <pid>" once
//                  the report is complete, and "signal <n> code <c> from
//                  <pid>" for every termination signal received
//   PROBE_MODE     exit:N        exit with code N (default exit:0)
//                  raise:N       die by signal N (default action)
//                  wait          run until SIGINT/SIGTERM/SIGQUIT, then exit 0
//                  wait:N        the same, then exit with code N
//                  ignore        ignore SIGINT (recorded), run until killed
//                  linger:N      after the first signal, wait for N more
//                                signals, then exit 0
//                  pause         keep the signal dispositions it was given
//                                and run until a signal ends it
//                  term          as a service does: run until SIGTERM,
//                                then exit 0; every other signal keeps the
//                                disposition it was given (an ignored
//                                SIGINT stays ignored)
//   PROBE_RECORD   comma-separated signal numbers that are recorded like
//                  the termination signals but otherwise have no effect
//   PROBE_CHAIN    N: before anything else, leaves a chain of N nested
//                  folders "d/d/d/..." beside its own executable, made
//                  through descriptors (no path length limit)
//   PROBE_SPAWN    mode of a process that the probe starts first, a child of
//                  its own; that process writes its lines prefixed with
//                  "spawned " ("spawned ready <pid>", "spawned signal ...")
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int report_fd = -1;
const char* line_prefix = "";
volatile sig_atomic_t signals_seen = 0;

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

void record(int number, const siginfo_t* info) {
    int saved = errno;
    if (report_fd >= 0) {
        char line[128];
        int length = std::snprintf(line, sizeof line, "%ssignal %d code %d from %ld\n", line_prefix, number,
                                   info->si_code, static_cast<long>(info->si_pid));
        write_all(report_fd, line, static_cast<size_t>(length));
    }
    errno = saved;
}

void on_signal(int number, siginfo_t* info, void*) {
    record(number, info);
    signals_seen = signals_seen + 1;
}

void on_recorded_signal(int number, siginfo_t* info, void*) { record(number, info); }

// Whether descriptors 0, 1 and 2 were open at start; taken before this
// program opens anything, which would take the lowest free number.
bool standard_open[3];

void note_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) standard_open[fd] = fcntl(fd, F_GETFD) != -1;
}

void write_start_report(int argc, char** argv) {
    const char* path = std::getenv("PROBE_REPORT");
    if (path == nullptr) return;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) std::fprintf(out, "argv[%d]=%s\n", i, argv[i]);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env=%s\n", *e);
    char buffer[4096];
    if (getcwd(buffer, sizeof buffer) != nullptr) std::fprintf(out, "cwd=%s\n", buffer);
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n >= 0) {
        buffer[n] = '\0';
        std::fprintf(out, "exe=%s\n", buffer);
    }
    // The path the program was executed by: what a script gets as $0.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the auxiliary vector holds addresses as integers
    if (const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) {
        std::fprintf(out, "execfn=%s\n", execfn);
    }
    std::fprintf(out, "ppid=%ld\n", static_cast<long>(getppid()));
    for (int fd = 0; fd < 3; ++fd) std::fprintf(out, "fd%d=%s\n", fd, standard_open[fd] ? "open" : "closed");
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        while (std::fgets(buffer, sizeof buffer, status) != nullptr) {
            if (std::strncmp(buffer, "SigBlk:", 7) == 0 || std::strncmp(buffer, "SigIgn:", 7) == 0 ||
                std::strncmp(buffer, "SigCgt:", 7) == 0) {
                std::fputs(buffer, out);
            }
        }
        std::fclose(status);
    }
    std::fclose(out);
}

void install_recorders(const char* list) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_recorded_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const char* p = list; *p != '\0';) {
        char* end = nullptr;
        long number = std::strtol(p, &end, 10);
        if (end == p) break;
        sigaction(static_cast<int>(number), &action, nullptr);
        p = *end == ',' ? end + 1 : end;
    }
}

void install(int number, bool ignore) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (ignore) {
        // Recorded, but otherwise without effect on the program.
        action.sa_flags |= SA_RESTART;
    }
    sigaction(number, &action, nullptr);
}

// A chain of count nested folders named "d" in the folder that holds the
// probe's executable, with one descriptor open at a time.
void leave_chain(long count) {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return;
    *slash = '\0';
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long i = 0; i < count && fd >= 0; ++i) {
        if (mkdirat(fd, "d", 0700) != 0) break;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd >= 0) close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    // The start report first: it shows the state the program was given,
    // before this program changes any of it.
    note_standard_descriptors();
    write_start_report(argc, argv);
    if (const char* chain = std::getenv("PROBE_CHAIN")) leave_chain(std::atol(chain));
    if (const char* fd_text = std::getenv("PROBE_FD")) report_fd = std::atoi(fd_text);
    if (const char* recorded = std::getenv("PROBE_RECORD")) install_recorders(recorded);

    const char* mode = std::getenv("PROBE_MODE");
    if (mode == nullptr) mode = "exit:0";
    if (const char* spawn_mode = std::getenv("PROBE_SPAWN")) {
        if (fork() == 0) {
            line_prefix = "spawned ";
            mode = spawn_mode;
        }
    }

    bool waits = std::strcmp(mode, "wait") == 0 || std::strncmp(mode, "wait:", 5) == 0 ||
                 std::strcmp(mode, "ignore") == 0 || std::strncmp(mode, "linger:", 7) == 0;
    bool serves = std::strcmp(mode, "term") == 0;
    // Signals are held back outside sigsuspend, so none can slip in between
    // the test of the count and the wait.
    sigset_t held, open_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGQUIT);
    sigprocmask(SIG_BLOCK, &held, &open_mask);
    if (waits) {
        install(SIGINT, std::strcmp(mode, "ignore") == 0);
        install(SIGTERM, false);
        install(SIGQUIT, false);
    } else if (serves) {
        install(SIGTERM, false);
    } else {
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    }
    if (report_fd >= 0) {
        char line[64];
        int length =
            std::snprintf(line, sizeof line, "%sready %ld\n", line_prefix, static_cast<long>(getpid()));
        write_all(report_fd, line, static_cast<size_t>(length));
    }

    if (std::strncmp(mode, "exit:", 5) == 0) return std::atoi(mode + 5);
    if (std::strncmp(mode, "raise:", 6) == 0) {
        int number = std::atoi(mode + 6);
        signal(number, SIG_DFL);
        raise(number);
        return 99;
    }
    if (std::strcmp(mode, "wait") == 0 || std::strncmp(mode, "wait:", 5) == 0) {
        while (signals_seen == 0) sigsuspend(&open_mask);
        return mode[4] == ':' ? std::atoi(mode + 5) : 0;
    }
    if (serves) {
        while (signals_seen == 0) sigsuspend(&open_mask);
        return 0;
    }
    if (std::strcmp(mode, "ignore") == 0) {
        for (;;) sigsuspend(&open_mask);
    }
    if (std::strcmp(mode, "pause") == 0) {
        for (;;) pause();
    }
    if (std::strncmp(mode, "linger:", 7) == 0) {
        int wanted = 1 + std::atoi(mode + 7);
        while (signals_seen < wanted) sigsuspend(&open_mask);
        return 0;
    }
    std::fprintf(stderr, "probe: unknown PROBE_MODE %s\n", mode);
    return 98;
}
