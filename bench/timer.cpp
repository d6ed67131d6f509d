// molvex-bench-timer: the measuring half of the benchmark.
//
//   molvex-bench-timer time COMMANDS [options]
//     Times each command of the file COMMANDS from launch to exit, the
//     commands interleaved: round after round, each command once per round,
//     the starting command rotating from round to round, so that a machine
//     that gets busier or quieter meanwhile affects every command alike.
//     COMMANDS has one command per line: a label, then the program and its
//     arguments, all separated by tabs; lines starting with # are skipped.
//     Fields NAME=VALUE between the label and the program set variables
//     in the command's environment, as env(1) would, without a process
//     of env's in the timed span.
//     Options:
//       --warmup N      rounds run first and not counted (default 3)
//       --runs N        counted rounds (default 21)
//       --floor LABEL   the command that the ratios are taken against
//       --empty DIR     after every run DIR must be empty again
//       --unchanged DIR after every run DIR must hold as many entries as
//                       before the first (a directory of entries that are
//                       not the commands', which they must leave alone)
//       --clear DIR     after every run, untimed, remove everything in DIR
//                       (so that each run of a launcher in reuse mode whose
//                       cache is DIR is a first start)
//       --title TEXT    printed above the table
//       --results FILE  append one line per command: title, label, median,
//                       first and third quartile (ms), ratio, CPU median (ms)
//                       and CPU ratio, tab-separated
//     Prints a Markdown table: median, quartiles, minimum and maximum in
//     milliseconds, the ratio of the medians to the floor's, the median CPU
//     time (user and system) and its ratio to the floor's, and the median
//     count of minor page faults; CPU time and faults count the command and
//     the children it waited for. On a busy machine the CPU time shows the
//     work a command does without the time it spent waiting for others. A
//     command that fails, leaves something in the --empty directory or
//     changes the number of entries of the --unchanged one ends the
//     measurement with exit status 1.
//
//   molvex-bench-timer stop COMMANDS [options]
//     As time, but what is timed is a stop: each command is started with
//     its standard output on a pipe and SIGINT, SIGQUIT and SIGTERM at
//     their default actions (whatever this process was started with), and
//     once the program it runs has written "ready PID" (the main program in
//     --sleep mode), the command is sent SIGTERM; the time from that kill
//     to the command's end is what the table shows. A command must end by
//     a signal other than SIGKILL, or exit with 0: one that was killed did
//     not stop. The CPU time and the faults are the whole run's. The same
//     options as time.
//
//   molvex-bench-timer memory PROGRAM ARGS...
//     Starts PROGRAM with its standard output on a pipe and waits for the
//     line "ready PID" from the program it runs (the main program in
//     --sleep mode), then prints VmRSS and VmHWM of PROGRAM itself from
//     /proc/PID/status (saying so when PROGRAM has become the main program
//     itself), ends the sleeping program with SIGTERM and waits until
//     PROGRAM has ended too.
//
// Each run is started with posix_spawn, which does not copy this process,
// and timed with the monotonic clock; standard output goes to /dev/null,
// standard error is passed through. Where allowed, the timer raises its
// priority to nice -20 first, so that the commands (which inherit it)
// wait less for other work on a busy machine; the table's title says
// whether it could.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
    std::string label;
    std::vector<std::string> argv;
    // The whole environment: this process's with the command's settings.
    std::vector<std::string> environment;
    std::vector<double> milliseconds;
    std::vector<double> cpu_ms;
    std::vector<long> faults;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "molvex-bench-timer: %s\n", message.c_str());
    std::exit(1);
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string describe(const Command& command) {
    std::string text;
    for (const auto& word : command.argv) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

// With default_stop_signals, the program starts with SIGINT, SIGQUIT and
// SIGTERM at their default actions: a benchmark started as a background
// job of a script would otherwise hand its commands SIGINT ignored, and
// time another kind of stop.
pid_t spawn(std::vector<std::string>& words, int stdout_fd, char** envp = environ,
            bool default_stop_signals = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (default_stop_signals) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGQUIT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    std::vector<char*> argv = argv_of(words);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fail("cannot start " + words[0] + ": " + std::strerror(error));
    return pid;
}

// Reads the line "ready PID" that the program started as pid writes to
// fd, and returns PID; kills pid and fails if none comes within 60 s.
long wait_for_ready(int fd, pid_t pid, const std::string& name) {
    std::string said;
    while (said.find('\n') == std::string::npos) {
        pollfd waiting = {fd, POLLIN, 0};
        int ready = poll(&waiting, 1, 60000);
        if (ready == 0) {
            kill(pid, SIGKILL);
            fail(name + " did not report ready within 60 s");
        }
        if (ready < 0 && errno == EINTR) continue;
        char buffer[64];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) fail(name + " ended before it reported ready");
        said.append(buffer, static_cast<std::size_t>(got));
    }
    long sleeper = 0;
    if (std::sscanf(said.c_str(), "ready %ld", &sleeper) != 1 || sleeper <= 0) {
        kill(pid, SIGKILL);
        fail(name + " said '" + said + "', not 'ready PID'");
    }
    return sleeper;
}

std::string leftover_in(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) fail("cannot read " + directory + ": " + std::strerror(errno));
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::size_t count_entries(const std::string& directory) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) fail("cannot read " + directory + ": " + std::strerror(errno));
    std::size_t count = 0;
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(dir);
    return count;
}

// The directory that --unchanged names and the number of entries it must
// keep.
struct Unchanged {
    std::string directory;
    std::size_t entries = 0;
};

void clear_directory(const std::string& dir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::filesystem::remove_all(entry.path(), error);
        if (error) fail("cannot clear " + entry.path().string() + ": " + error.message());
    }
    if (error) fail("cannot list " + dir + ": " + error.message());
}

// What is timed: a whole run, or the stop of a program that runs.
enum class Span { launch_to_exit, stop };

void run_once(Command& command, Span span, int null_fd, const std::string& empty_dir,
              const Unchanged& unchanged, const std::string& clear_dir, bool record) {
    std::vector<char*> envp = argv_of(command.environment);
    double start = 0;
    pid_t pid = 0;
    int ready_fd = -1;
    if (span == Span::stop) {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
        pid = spawn(command.argv, pipe_fds[1], envp.data(), true);
        close(pipe_fds[1]);
        ready_fd = pipe_fds[0];
        wait_for_ready(ready_fd, pid, command.label);
        start = now_ms();
        kill(pid, SIGTERM);
    } else {
        start = now_ms();
        pid = spawn(command.argv, null_fd, envp.data());
    }
    int status = 0;
    rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) fail("wait4: " + std::string(std::strerror(errno)));
    }
    double elapsed = now_ms() - start;
    if (ready_fd >= 0) close(ready_fd);
    bool stopped = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL;
    if (span == Span::stop && !stopped && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        fail(command.label + " did not stop (" +
             (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             "): " + describe(command));
    }
    if (span == Span::launch_to_exit && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        fail(command.label + " failed (" +
             (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             "): " + describe(command));
    }
    if (!empty_dir.empty()) {
        std::string left = leftover_in(empty_dir);
        if (!left.empty()) fail(command.label + " left " + empty_dir + "/" + left + " behind");
    }
    if (!unchanged.directory.empty()) {
        std::size_t now = count_entries(unchanged.directory);
        if (now != unchanged.entries) {
            fail(command.label + " changed " + unchanged.directory + ": " + std::to_string(now) +
                 " entries, not " + std::to_string(unchanged.entries));
        }
    }
    if (!clear_dir.empty()) clear_directory(clear_dir);
    if (record) {
        command.milliseconds.push_back(elapsed);
        command.cpu_ms.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
        command.faults.push_back(usage.ru_minflt);
    }
}

// Quantile by linear interpolation between the closest ranks.
double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    double position = q * static_cast<double>(values.size() - 1);
    std::size_t below = static_cast<std::size_t>(position);
    std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

std::vector<Command> read_commands(const std::string& file) {
    std::ifstream in(file);
    if (!in) fail("cannot read " + file);
    std::vector<Command> commands;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) fields.push_back(field);
        // NAME=VALUE settings: a name of letters, digits and underscores.
        auto program = fields.begin() + 1;
        std::vector<std::string> settings;
        for (; program != fields.end(); ++program) {
            std::size_t equals = program->find('=');
            if (equals == 0 || equals == std::string::npos ||
                program->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") < equals) {
                break;
            }
            settings.push_back(*program);
        }
        if (program == fields.end()) fail("a command needs a label and a program: " + line);
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            std::string entry = *variable;
            bool replaced = false;
            for (const auto& setting : settings) {
                // "NAME=" of the setting starts the entry it replaces.
                if (entry.rfind(setting.substr(0, setting.find('=') + 1), 0) == 0) replaced = true;
            }
            if (!replaced) environment.push_back(entry);
        }
        environment.insert(environment.end(), settings.begin(), settings.end());
        commands.push_back({fields[0], {program, fields.end()}, environment, {}, {}, {}});
    }
    if (commands.empty()) fail("no command in " + file);
    return commands;
}

int count_option(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 100000) fail(std::string("bad count: ") + text);
    return static_cast<int>(value);
}

int time_commands(int argc, char** argv, Span span) {
    std::string commands_file = argv[0];
    int warmup = 3;
    int runs = 21;
    std::string floor_label, empty_dir, clear_dir, title, results_file;
    Unchanged unchanged;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) fail(option + " needs a value");
        const char* value = argv[++i];
        if (option == "--warmup") {
            warmup = count_option(value);
        } else if (option == "--runs") {
            runs = count_option(value);
        } else if (option == "--floor") {
            floor_label = value;
        } else if (option == "--empty") {
            empty_dir = value;
        } else if (option == "--unchanged") {
            unchanged.directory = value;
        } else if (option == "--clear") {
            clear_dir = value;
        } else if (option == "--title") {
            title = value;
        } else if (option == "--results") {
            results_file = value;
        } else {
            fail("unknown option " + option);
        }
    }
    if (runs < 1) fail("--runs must be at least 1");
    bool raised = setpriority(PRIO_PROCESS, 0, -20) == 0;
    std::vector<Command> commands = read_commands(commands_file);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) fail("cannot open /dev/null");
    if (!unchanged.directory.empty()) unchanged.entries = count_entries(unchanged.directory);

    std::size_t count = commands.size();
    for (int round = 0; round < warmup + runs; ++round) {
        for (std::size_t k = 0; k < count; ++k) {
            run_once(commands[(static_cast<std::size_t>(round) + k) % count], span, null_fd, empty_dir,
                     unchanged, clear_dir, round >= warmup);
        }
    }

    double floor_median = 0;
    double floor_cpu = 0;
    for (const auto& command : commands) {
        if (command.label == floor_label) {
            floor_median = quantile(command.milliseconds, 0.5);
            floor_cpu = quantile(command.cpu_ms, 0.5);
        }
    }
    if (!floor_label.empty() && floor_median == 0) fail("no command labelled " + floor_label);

    if (!title.empty()) {
        std::printf("%s (%d runs each after %d warm-up rounds, %s)\n\n", title.c_str(), runs, warmup,
                    raised ? "at nice -20" : "at normal priority");
    }
    std::printf(
        "| command | median ms | quartiles ms | min-max ms | x floor | CPU ms | CPU x floor | minor faults "
        "|\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    FILE* results = nullptr;
    if (!results_file.empty()) {
        results = std::fopen(results_file.c_str(), "a");
        if (results == nullptr) fail("cannot append to " + results_file);
    }
    for (const auto& command : commands) {
        const auto& ms = command.milliseconds;
        double median = quantile(ms, 0.5);
        double q1 = quantile(ms, 0.25), q3 = quantile(ms, 0.75);
        std::vector<double> faults(command.faults.begin(), command.faults.end());
        double cpu = quantile(command.cpu_ms, 0.5);
        char ratio[32] = "-";
        char cpu_ratio[32] = "-";
        if (floor_median > 0) std::snprintf(ratio, sizeof ratio, "%.2f", median / floor_median);
        if (floor_cpu > 0) std::snprintf(cpu_ratio, sizeof cpu_ratio, "%.2f", cpu / floor_cpu);
        std::printf("| %s | %.2f | %.2f-%.2f | %.2f-%.2f | %s | %.2f | %s | %.0f |\n", command.label.c_str(),
                    median, q1, q3, *std::min_element(ms.begin(), ms.end()),
                    *std::max_element(ms.begin(), ms.end()), ratio, cpu, cpu_ratio, quantile(faults, 0.5));
        if (results != nullptr) {
            std::fprintf(results, "%s\t%s\t%.3f\t%.3f\t%.3f\t%s\t%.3f\t%s\n", title.c_str(),
                         command.label.c_str(), median, q1, q3, ratio, cpu, cpu_ratio);
        }
    }
    if (results != nullptr) std::fclose(results);
    std::printf("\n");
    return 0;
}

// Reads "Name:   value kB" lines of /proc/PID/status.
std::string status_field(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            std::size_t start = line.find_first_not_of(" \t", prefix.size());
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    fail("no " + std::string(name) + " in /proc/" + std::to_string(pid) + "/status");
}

int measure_memory(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe2");
    pid_t pid = spawn(words, pipe_fds[1]);
    close(pipe_fds[1]);
    long sleeper = wait_for_ready(pipe_fds[0], pid, words[0]);
    std::string rss = status_field(pid, "VmRSS");
    std::string hwm = status_field(pid, "VmHWM");
    kill(static_cast<pid_t>(sleeper), SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid: " + std::string(std::strerror(errno)));
    }
    close(pipe_fds[0]);
    // A launcher that replaced itself with its program is that program.
    std::printf("VmRSS %s, VmHWM %s%s\n", rss.c_str(), hwm.c_str(),
                sleeper == pid ? " (the main program itself: no launcher process stays)" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "time") == 0) {
        return time_commands(argc - 2, argv + 2, Span::launch_to_exit);
    }
    if (argc >= 3 && std::strcmp(argv[1], "stop") == 0) return time_commands(argc - 2, argv + 2, Span::stop);
    if (argc >= 3 && std::strcmp(argv[1], "memory") == 0) return measure_memory(argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: molvex-bench-timer time COMMANDS [--warmup N] [--runs N] [--floor LABEL]\n"
                 "                          [--empty DIR] [--unchanged DIR] [--clear DIR] [--title TEXT]\n"
                 "                          [--results FILE]\n"
                 "       molvex-bench-timer stop COMMANDS [the options of time]\n"
                 "       molvex-bench-timer memory PROGRAM ARGS...\n");
    return 2;
}
