// molvex-pack: packs a directory tree into a self-extracting executable,
// and inspects what it made.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error_text.hpp"
#include "inspection.hpp"
#include "interrupt.hpp"
#include "launcher_image.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "compressed_format.hpp"
#include "pack_config.hpp"
#include "packed_executable.hpp"
#include "payload_compression.hpp"
#include "payload_extract.hpp"
#include "payload_listing.hpp"
#include "payload_tree.hpp"
#include "payload_writer.hpp"
#include "progress.hpp"
#include "reuse_format.hpp"
#include "reuse_settings.hpp"
#include "stop_settings.hpp"
#include "whole_number.hpp"

namespace fs = std::filesystem;
using namespace molvex;

namespace {

// Exit statuses; --help lists them.
constexpr int EXIT_OK = 0;
constexpr int EXIT_BAD_INPUT = 1;
constexpr int EXIT_FAILED = 2;

// More compression threads than this would only cost memory.
constexpr std::uint64_t MAX_THREADS = 256;

constexpr char USAGE[] = R"(Usage:
  molvex-pack [COMPRESS] [CACHE] [STOP] [--main REL] DIR -o OUT
  molvex-pack --payload-only [--main REL] DIR -o FILE
  molvex-pack [COMPRESS] [CACHE] [STOP] --raw PAYLOAD -o OUT
  molvex-pack --list FILE
  molvex-pack --info FILE
  molvex-pack --verify FILE
  molvex-pack --extract FILE DIR
  molvex-pack --help | --version
where COMPRESS is --compress[=LEVEL] [--threads N],
  CACHE is --cache [--cache-dir TEMPLATE] [--cache-name NAME]
  and STOP is [--stop-signal SIGINT|received] [--grace-period SECONDS|none]
)";

constexpr char HELP[] = R"(
Packs the directory tree DIR into OUT, one executable that unpacks the tree
into a fresh directory below $TMPDIR when started, runs its main program
with the arguments it was given, and ends with the program's exit code.

With --cache, OUT unpacks the tree only on its first start, into a cache
entry that every later start runs from.

Modes:
  DIR -o OUT            pack DIR into the executable OUT (mode 0755)
  --payload-only DIR -o FILE
                        write only the payload that OUT would carry
  --raw PAYLOAD -o OUT  make an executable that carries the bytes of the file
                        PAYLOAD as they are, checked in no way (for testing
                        the launcher with payloads of any shape)
  --list FILE           list the entries of a packed executable or of a
                        payload file, in payload order; for an executable,
                        first the header that --info shows
  --info FILE           show what a packed executable's record says: the
                        directory it unpacks to, its stop settings, the
                        molvex-pack that made it, where its payload lies and
                        the payload's SHA-256 recorded when it was packed;
                        for a payload file, its size and SHA-256
  --verify FILE         check that a packed executable is whole and as it was
                        packed: its payload's SHA-256 is the one recorded, in
                        reuse mode its entry list matches it, and the rest of
                        the file has the SHA-1 of its build id
  --extract FILE DIR    unpack the payload of a packed executable or of a
                        payload file into DIR as the launcher would, running
                        nothing; DIR is made (mode 0700), or is an empty
                        directory of the user's own that nobody else may
                        write, and not a symbolic link

Options:
  -o OUT, --output OUT
                the output file; it appears only when complete, replacing a
                file of that name.
  --main REL    the main program: the regular file REL, a path relative to
                DIR. Without it, the only owner-executable regular file
                directly in DIR is the main program.
  --compress[=LEVEL]
                compress the payload with zstd at LEVEL, @LEVEL_MIN@ to @LEVEL_MAX@ (default
                @LEVEL_DEFAULT@), in blocks of @BLOCK_SIZE@; a block that does not shrink by at
                least 1/32 is stored as it is. OUT is then smaller, and every
                start that unpacks (each start in per-run mode, the first in
                reuse mode) decodes it, which costs less than `zstd -d` of the
                same data. OUT carries the launcher that holds the decoder.
  --threads N   compress with N threads (default: one per processor); the
                output is the same whatever N is.
  --cache       reuse mode: OUT unpacks into the cache entry
                TEMPLATE/NAME-KEY once and starts from it every later time;
                NAME is OUT's file name without its extension unless
                --cache-name gives it, KEY a hash of the payload, so each
                new payload gets an entry of its own. A start removes the
                entries of its NAME with another KEY: older builds.
  --cache-dir TEMPLATE
                the folder that holds the cache entries, as a path template
                (default @CACHE_DEFAULT@); it must expand to an
                absolute path for a typical user. Old entries are removed
                from it, so it must be a folder of the cache's own: its
                last component is a plain name (no variable, not . or ..),
                and it is neither the folder of {HOME}, {CACHE_DIR}, {TEMP}
                or {PROGRAM_DIR} nor a system folder such as /tmp; use
                e.g. {CACHE_DIR}/myapp. Variables: {CACHE_DIR},
                {HOME}, {TEMP}, {PROGRAM}, {PROGRAM_BASE}, {PROGRAM_DIR};
                {PID}, {TIME}, {TIME_US} and {RANDOM} differ on every start
                and draw a warning.
  --cache-name NAME
                NAME of the cache entries instead of OUT's file name without
                its extension: at most @NAME_MAX@ bytes, neither . nor .., without
                '/' or control characters. Give it when two different
                applications would otherwise share a name, such as
                vendorA/app.run and vendorB/app.run: each would take the
                other's entries for older builds of its own and remove them.
  --stop-signal SIGINT|received
                what a termination request that reaches OUT (SIGTERM,
                SIGQUIT, or a SIGINT sent with kill) reaches the main program
                as: SIGINT (the default; also INT, in any case), or
                "received", the signal that arrived.
  --grace-period SECONDS|none
                how long the main program is given to end after a
                termination request before it is killed with SIGKILL:
                0 to @GRACE_MAX@ seconds (a year; default @GRACE_DEFAULT@), or
                "none" for no limit.
  -h, --help    show this text
  --version     show the version
An option's value is the next argument or follows a "=" (--main=bin/app);
-o takes it also directly (-oOUT). An empty value is refused.

Under a service manager or in a container (systemd, docker stop,
Kubernetes), the manager sends SIGTERM and kills after a stop timeout of
its own. Pack such a program with --stop-signal received --grace-period N,
N a little less than the manager's timeout, so that the program sees the
SIGTERM and has its time to end; or with --grace-period none to leave the
kill to the manager.

What goes into the payload: the main program first, then every other
regular file and symbolic link below DIR, ordered by the bytes of their
paths relative to DIR. Files that their owner may execute, and the main
program, are unpacked executable. Symbolic links are stored as links with
their target text unchanged; links to directories are not followed. A link
whose target is absolute or leads out of DIR draws a warning: it will point
to whatever is there on the target machine. Directories are made as their
entries need them, so empty ones are lost (with a warning, as for names too
long to be placed below a typical extraction directory). Hard links are
carried as separate files. Fifos, sockets and devices, names or link
targets of 1024 bytes or more, and anything unreadable are refused.

--info prints, for a packed executable, five lines starting with "#": its
mode and the directory it unpacks to; its stop signal and grace period
("none" for no limit); the version of the molvex-pack that packed it and
of its record ("an earlier molvex-pack" for records before version 4); the
payload's size, its offset in the file and its number of entries; and the
payload's SHA-256 recorded when it was packed ("not recorded" before record
version 4). A compressed payload adds a line before the last: its number
of blocks and its size unpacked. For a payload file, only the last two, with offset 0 and the
SHA-256 of the file. --list prints the same lines for a packed executable,
then one line per entry: kind, flags, size and path, separated by tabs, and
for a link " -> " and its target. Backslashes and control characters in
paths are written as \\, \t, \n or \xHH.
  # mode reuse, cache entry {CACHE_DIR}/molvex-onefile/myapp-3f0c...
  # stop signal SIGINT, grace period 5 s
  # packed by molvex-pack @VERSION@, record version @RECORD_VERSION@
  # payload 2.1 KiB (2198 bytes) at offset 65536 in the file, 2 entries
  # payload sha256 9b71d2...
  file	0x01	2048	bin/app
  link	0x02	-	lib/libx.so -> libx.so.1
A damaged payload is listed up to the damage, followed by an error that
names its offset in the payload; the header then has no payload line.

Standard tools check the payload of FILE without molvex-pack: with SIZE
and OFFSET the byte counts of --info's payload line,
  tail -c +$((OFFSET + 1)) FILE | head -c SIZE | sha256sum
gives the SHA-256 that --info shows.

--verify checks, in this order, and stops at the first problem: that FILE
is not cut short, that its record is readable, that the record's version
holds a digest (records before version 4 do not, and such files cannot be
verified), that the payload reads whole, in reuse mode that the entry list
behind the payload is the payload's, that the payload's SHA-256 is the one
recorded, in reuse mode that the record's content key is the payload's,
that the checksum table behind it is the payload's (from record version
6), and that the rest of the file (the launcher, its record and settings,
the entry list, the section headers) has the SHA-1 of its build id. An
intact file gets one line on standard output:
  myapp.run: intact, payload sha256 9b71d2..., packed by molvex-pack @VERSION@
A problem is told on standard error, with exit status 1. A payload file has
no record to check it against and is refused. A pass shows that FILE is as
molvex-pack wrote it, so not damaged by accident; it is no evidence against
deliberate changes, since whoever changes the file can write a new digest
and build id.

--extract refuses a damaged payload, names that are absolute or hold "..",
names whose way leads through a symbolic link that an earlier entry made,
and whatever it meets at an entry's name or on its way that it did not make
itself (a link, a FIFO, a file): each file is created anew, never opened
over what stands there. So nothing is ever written outside DIR, and nothing
blocks the unpacking.

An OUT inside DIR is left out of the payload (with a warning), so that
packing again does not carry the previous output along. A main program that
is neither an ELF executable nor a script starting with "#!" draws a
warning: it would not run.

On a terminal, packing that takes more than a second shows its progress on
standard error, and a packed executable is summed up in one line there:
its main program, its number of entries, the payload's and the file's size.
Elsewhere molvex-pack says nothing on success.

The executable is the prebuilt launcher, found in @LIBDIR@ beside
molvex-pack's own file or in ../@LIBDIR@, with the payload attached;
packing runs no compiler or linker.

Exit status:
  0  success
  1  bad usage or bad input: an unknown option, a missing or unsuitable
     tree, main program or file, a file cut short, a damaged payload, a
     payload that --extract cannot unpack safely, a DIR for --extract that
     is not empty, is a symbolic link, belongs to another user or may be
     written by others, a cache name or cache root template that is refused, a
     file that --verify finds changed since it was packed or cannot verify
  2  the work could not be done: no usable prebuilt launcher, an output or
     unpacked file that could not be written, a file that changed while it
     was packed
A termination signal removes every temporary file and then ends
molvex-pack with that signal.

Examples:
  molvex-pack ./myapp -o myapp.run
  molvex-pack --main bin/app ./myapp -o myapp.run
  molvex-pack --main=bin/app ./myapp --output=myapp.run
  molvex-pack --cache ./myapp -o myapp.run
  molvex-pack --cache --cache-dir '{HOME}/.myapp' ./myapp -o myapp.run
  molvex-pack --cache --cache-name vendorA-app ./vendorA/app -o app.run
  molvex-pack --stop-signal received --grace-period 25 ./myservice -o myservice.run
  molvex-pack --list myapp.run
  molvex-pack --info myapp.run
  molvex-pack --verify myapp.run
  molvex-pack --extract myapp.run /tmp/myapp-contents
  molvex-pack --payload-only ./myapp -o myapp.payload
  molvex-pack --raw damaged.payload -o damaged.run
)";

enum class Mode { pack, payload_only, raw, list, info, verify, extract };

struct Options {
    Mode mode = Mode::pack;
    bool mode_given = false;
    std::optional<std::string> main_name;
    bool cache = false;
    std::optional<std::string> cache_dir;
    std::optional<std::string> cache_name;
    std::optional<std::string> stop_signal;
    std::optional<std::string> grace_period;
    // --compress, and the LEVEL after its "=" (empty without one).
    std::optional<std::string> compress;
    std::optional<std::string> threads;
    std::optional<std::string> output;
    // DIR for pack and payload-only, PAYLOAD for raw, FILE for list, info,
    // verify and extract.
    std::optional<std::string> input;
    // DIR for extract.
    std::optional<std::string> target_dir;
    // Read from stop_signal and grace_period.
    StopSettings stop;
    // Read from compress and threads; level 0 without --compress.
    CompressionSettings compression;
};

// An option that takes a value: "--name VALUE" or "--name=VALUE", and with
// a short form also "-x VALUE" or "-xVALUE".
struct ValueOption {
    std::string_view name;
    std::string_view short_name;
    // What the value is, for messages.
    std::string_view value_name;
    std::optional<std::string> Options::*slot;
};

constexpr ValueOption VALUE_OPTIONS[] = {
    {"--output", "-o", "OUT", &Options::output},
    {"--main", "", "REL", &Options::main_name},
    {"--cache-dir", "", "TEMPLATE", &Options::cache_dir},
    {"--cache-name", "", "NAME", &Options::cache_name},
    {"--stop-signal", "", "SIGINT or received", &Options::stop_signal},
    {"--grace-period", "", "SECONDS or none", &Options::grace_period},
    {"--threads", "", "N", &Options::threads},
};

// A progress line, if any, is cleared first so that the message stands on a
// line of its own.
int report(int status, const std::string& message, Progress* progress = nullptr) {
    if (progress) progress->finish();
    std::fprintf(stderr, "molvex-pack: %s\n", message.c_str());
    return status;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "molvex-pack: %s\n%sTry 'molvex-pack --help' for more.\n", message.c_str(), USAGE);
    return EXIT_BAD_INPUT;
}

void replace_all(std::string* text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at; (at = text->find(placeholder)) != std::string::npos;) {
        text->replace(at, placeholder.size(), value);
    }
}

void print_help() {
    std::string help = HELP;
    replace_all(&help, "@LIBDIR@", pack_config::LAUNCHER_LIBDIR_NAME);
    replace_all(&help, "@CACHE_DEFAULT@", CACHE_DEFAULT_TEMPLATE);
    replace_all(&help, "@NAME_MAX@", std::to_string(CACHE_NAME_MAX));
    replace_all(&help, "@GRACE_MAX@", std::to_string(GRACE_PERIOD_MAX));
    replace_all(&help, "@GRACE_DEFAULT@", std::to_string(MOLVEX_GRACE_DEFAULT));
    replace_all(&help, "@VERSION@", pack_config::VERSION);
    replace_all(&help, "@RECORD_VERSION@", std::to_string(MOLVEX_RECORD_VERSION));
    replace_all(&help, "@LEVEL_MIN@", std::to_string(COMPRESSION_MIN_LEVEL));
    replace_all(&help, "@LEVEL_MAX@", std::to_string(COMPRESSION_MAX_LEVEL));
    replace_all(&help, "@LEVEL_DEFAULT@", std::to_string(COMPRESSION_DEFAULT_LEVEL));
    replace_all(&help, "@BLOCK_SIZE@", std::to_string(COMPRESSED_BLOCK_SIZE >> 20) + " MiB");
    std::fputs(USAGE, stdout);
    std::fputs(help.c_str(), stdout);
}

// Reads the values of the stop options into `options->stop`. Returns -1 to
// go on, otherwise the exit status of a usage error.
int read_stop_settings(Options* options) {
    std::string err;
    if (options->stop_signal && !parse_stop_signal(*options->stop_signal, &options->stop.signal, &err)) {
        return usage_error("--stop-signal " + err);
    }
    if (options->grace_period &&
        !parse_grace_period(*options->grace_period, &options->stop.grace_seconds, &err)) {
        return usage_error("--grace-period " + err);
    }
    return -1;
}

// Reads --compress and --threads into `options->compression`. Returns -1 to
// go on, otherwise the exit status of a usage error.
int read_compression_settings(Options* options, bool makes_executable) {
    if (options->threads && !options->compress) return usage_error("--threads needs --compress");
    if (!options->compress) return -1;
    if (!makes_executable) {
        return usage_error(
            "--compress applies to making an executable; --payload-only writes the payload uncompressed, as "
            "--list, --info, --verify and --extract read it");
    }
    auto number = [](const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
        return read_whole_number(text, max, value) && *value >= min && *value <= max;
    };
    std::uint64_t level = COMPRESSION_DEFAULT_LEVEL;
    if (!options->compress->empty() &&
        !number(*options->compress, COMPRESSION_MIN_LEVEL, COMPRESSION_MAX_LEVEL, &level)) {
        return usage_error("--compress=" + printable(*options->compress) + ": LEVEL must be a whole number from " +
                           std::to_string(COMPRESSION_MIN_LEVEL) + " to " + std::to_string(COMPRESSION_MAX_LEVEL));
    }
    std::uint64_t threads = default_compression_threads();
    if (options->threads && !number(*options->threads, 1, MAX_THREADS, &threads)) {
        return usage_error("--threads " + printable(*options->threads) + ": N must be a whole number from 1 to " +
                           std::to_string(MAX_THREADS));
    }
    options->compression = {static_cast<int>(level), static_cast<unsigned>(threads)};
    return -1;
}

// The option that chooses `mode`; the default mode, packing, has none.
std::string_view option_of(Mode mode) {
    switch (mode) {
        case Mode::pack:
            return "";
        case Mode::payload_only:
            return "--payload-only";
        case Mode::raw:
            return "--raw";
        case Mode::list:
            return "--list";
        case Mode::info:
            return "--info";
        case Mode::verify:
            return "--verify";
        case Mode::extract:
            return "--extract";
    }
    return "";
}

// Parses the command line into `options`. Returns -1 to go on, otherwise
// the exit status (after --help, --version or a usage error).
int parse_command_line(int argc, char** argv, Options* options) {
    std::vector<std::string_view> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        auto value = [&](std::optional<std::string>* slot) -> bool {
            if (*slot) return false;
            if (i + 1 >= args.size()) return false;
            *slot = std::string(args[++i]);
            return true;
        };
        auto set_mode = [&](Mode mode) -> bool {
            if (options->mode_given) return false;
            options->mode = mode;
            options->mode_given = true;
            return true;
        };
        if (options_ended || arg == "-" || !arg.starts_with("-")) {
            if (options->input) return usage_error("more than one input: '" + std::string(arg) + "'");
            options->input = std::string(arg);
            continue;
        }
        // A long option may carry its value after "=".
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
        const std::string_view name = arg.substr(0, equals);
        const std::optional<std::string_view> attached =
            equals == std::string_view::npos ? std::nullopt : std::optional(arg.substr(equals + 1));

        const ValueOption* option = nullptr;
        std::optional<std::string_view> given = attached;
        for (const ValueOption& candidate : VALUE_OPTIONS) {
            if (name == candidate.name || name == candidate.short_name) {
                option = &candidate;
            } else if (!candidate.short_name.empty() && arg.starts_with(candidate.short_name)) {
                option = &candidate;
                given = arg.substr(candidate.short_name.size());
            }
            if (option) break;
        }
        if (option) {
            const std::string spelled(given && !attached ? option->short_name : name);
            std::optional<std::string>& slot = options->*(option->slot);
            if (slot) return usage_error(spelled + " is given more than once");
            if (!given) {
                if (i + 1 >= args.size()) return usage_error(spelled + " needs " + std::string(option->value_name));
                given = args[++i];
            }
            if (given->empty()) {
                return usage_error(spelled + " needs " + std::string(option->value_name) + ", not an empty value");
            }
            slot = std::string(*given);
            continue;
        }

        if (name == "--compress") {
            if (options->compress) return usage_error("--compress is given more than once");
            if (attached && attached->empty()) return usage_error("--compress= needs LEVEL, not an empty value");
            options->compress.emplace();
            if (attached) options->compress->assign(attached->data(), attached->size());
            continue;
        }
        if (attached && (name == "--cache" || name == "--payload-only" || name == "--raw" || name == "--list" ||
                         name == "--info" || name == "--verify" || name == "--extract" || name == "--help" ||
                         name == "--version")) {
            return usage_error(std::string(name) + " takes no value after '='");
        }
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "-h" || arg == "--help") {
            print_help();
            return EXIT_OK;
        } else if (arg == "--version") {
            std::printf("molvex-pack %.*s\n", static_cast<int>(pack_config::VERSION.size()),
                        pack_config::VERSION.data());
            return EXIT_OK;
        } else if (arg == "--cache") {
            options->cache = true;
        } else if (arg == "--payload-only") {
            if (!set_mode(Mode::payload_only)) return usage_error("choose one mode");
        } else if (arg == "--raw" || arg == "--list" || arg == "--info" || arg == "--verify") {
            const Mode mode = arg == "--raw"    ? Mode::raw
                              : arg == "--list" ? Mode::list
                              : arg == "--info" ? Mode::info
                                                : Mode::verify;
            if (!set_mode(mode) || options->input) {
                return usage_error("choose one mode and one input");
            }
            if (!value(&options->input)) return usage_error(std::string(arg) + " needs a file");
        } else if (arg == "--extract") {
            if (!set_mode(Mode::extract) || options->input) {
                return usage_error("choose one mode and one input");
            }
            if (!value(&options->input) || !value(&options->target_dir)) {
                return usage_error("--extract needs a file and a directory");
            }
        } else {
            return usage_error("unknown option '" + std::string(arg) + "'");
        }
    }

    const bool takes_dir = options->mode == Mode::pack || options->mode == Mode::payload_only;
    if (!options->input) return usage_error(takes_dir ? "no DIR to pack" : "no input file");
    if (options->main_name && !takes_dir) return usage_error("--main needs a DIR to pack");
    if (options->cache_dir && !options->cache) return usage_error("--cache-dir needs --cache");
    if (options->cache_name && !options->cache) return usage_error("--cache-name needs --cache");
    const bool makes_executable = options->mode == Mode::pack || options->mode == Mode::raw;
    if (options->cache && !makes_executable) {
        return usage_error(
            "--cache applies to making an executable, not to --payload-only, --list, --info, --verify or --extract");
    }
    for (const auto& [given, spelled] : {std::pair{&options->stop_signal, "--stop-signal"},
                                         std::pair{&options->grace_period, "--grace-period"}}) {
        if (*given && !makes_executable) {
            return usage_error(std::string(spelled) +
                               " applies to making an executable, not to --payload-only, --list, --info, --verify "
                               "or --extract");
        }
    }
    if (int status = read_stop_settings(options); status >= 0) return status;
    if (int status = read_compression_settings(options, makes_executable); status >= 0) return status;
    const bool inspects = options->mode == Mode::list || options->mode == Mode::info ||
                          options->mode == Mode::verify || options->mode == Mode::extract;
    if (inspects && options->output) return usage_error(std::string(option_of(options->mode)) + " takes no -o");
    if (!inspects && !options->output) return usage_error("no output: give -o");
    if (options->output) {
        std::error_code ec;
        if (options->output->ends_with('/') || fs::is_directory(*options->output, ec)) {
            return usage_error("-o " + quote_path(*options->output) +
                               ": OUT must be a file path, not a directory");
        }
        // Said before anything is read or packed: molvex-pack makes no
        // folders, and every file it writes goes into this one.
        const fs::path output(*options->output);
        const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
        const fs::file_status status = fs::status(folder, ec);
        if (status.type() == fs::file_type::not_found) {
            return report(EXIT_BAD_INPUT, "the output folder " + quote_path(folder) + " does not exist");
        }
        if (!ec && !fs::is_directory(status)) {
            return report(EXIT_BAD_INPUT, "the output folder " + quote_path(folder) + " is not a directory");
        }
    }
    return -1;
}

// Writes the prebuilt launcher with a payload of `payload_size` bytes from
// `source` into `out`. The payload's own problems (a file that changed
// while it was read) are reported as they are; everything else is a failure
// to make the executable.
int make_executable(const fs::path& out, std::uint64_t payload_size, std::uint32_t encoding,
                    const PayloadSource& source, const std::vector<unsigned char>* checksum_table,
                    const StopSettings& stop, const ReuseSettings* reuse, Progress* progress) {
    std::string err;
    fs::path launcher_path;
    LauncherImage launcher;
    if (!find_launcher(encoding == MOLVEX_ENCODING_ZSTD, &launcher_path, &err) ||
        !launcher.open(launcher_path, &err)) {
        return report(EXIT_FAILED, err, progress);
    }
    PendingOutput output(out);
    if (!output.create(&err) || !write_packed_executable(launcher, payload_size, encoding, source, checksum_table,
                                                         stop, reuse, output.fd(), out.string(), &err)) {
        return report(EXIT_FAILED, err, progress);
    }
    progress->start_step("checking the result");
    if (!verify_packed_payload(output.path(), payload_size, &err)) {
        return report(EXIT_FAILED, "writing " + quote_path(out) + " failed: " + err, progress);
    }
    if (!output.commit(0755, &err)) return report(EXIT_FAILED, err, progress);
    return EXIT_OK;
}

// Where scratch files go: beside the output, on the file system that will
// hold it.
fs::path scratch_dir_for(const fs::path& out) {
    fs::path dir = out.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Compresses the payload `stream` and writes the executable with it.
int make_compressed_executable(const Options& options, std::span<const unsigned char> stream,
                               const ReuseSettings* reuse, Progress* progress) {
    std::string err;
    const fs::path out = *options.output;
    CompressedPayload compressed;
    if (!compressed.compress(stream, options.compression, scratch_dir_for(out), progress, &err)) {
        return report(EXIT_FAILED, err, progress);
    }
    auto source = [&](FileWriter* writer, std::string* source_err) { return compressed.write(writer, source_err); };
    return make_executable(out, compressed.size(), MOLVEX_ENCODING_ZSTD, source, &compressed.checksum_table(),
                           options.stop, reuse, progress);
}

// The one line that sums up a packed executable on a terminal.
void summarize(const fs::path& out, const std::vector<TreeEntry>& entries, std::uint64_t payload_bytes) {
    std::error_code ec;
    std::uint64_t file_size = fs::file_size(out, ec);
    std::string line = "molvex-pack: packed " + quote_path(out) + ": main program '" +
                       printable(entries.front().name) + "', " + std::to_string(entries.size()) +
                       (entries.size() == 1 ? " entry" : " entries") + ", payload " +
                       byte_count_text(payload_bytes);
    if (!ec) line += ", file " + byte_count_text(file_size);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings)
        std::fprintf(stderr, "molvex-pack: warning: %s\n", warning.c_str());
}

// The settings of reuse mode, checked before any work, when --cache asks for
// it; empty otherwise.
bool choose_reuse_settings(const Options& options, std::optional<ReuseSettings>* reuse, std::string* err) {
    if (!options.cache) return true;
    std::vector<std::string> warnings;
    ReuseSettings settings;
    bool chosen = reuse_settings_for(*options.output, options.cache_name,
                                     options.cache_dir.value_or(CACHE_DEFAULT_TEMPLATE), &settings, &warnings, err);
    print_warnings(warnings);
    if (chosen) *reuse = std::move(settings);
    return chosen;
}

int pack(const Options& options) {
    std::string err;
    std::optional<ReuseSettings> reuse;
    if (!choose_reuse_settings(options, &reuse, &err)) return report(EXIT_BAD_INPUT, err);
    std::vector<TreeEntry> entries;
    std::vector<std::string> warnings;
    std::optional<fs::path> output;
    if (options.output) output = fs::path(*options.output);
    const TreeStatus collected =
        collect_payload_entries(*options.input, options.main_name, output, &entries, &warnings, &err);
    print_warnings(warnings);
    if (collected != TreeStatus::ok) {
        // A change while the tree was read is no fault of the input as it
        // stood when it was checked, like a change while it is copied.
        return report(collected == TreeStatus::changed ? EXIT_FAILED : EXIT_BAD_INPUT, err);
    }
    Progress progress(STDERR_FILENO);
    fs::path out = *options.output;
    if (options.mode == Mode::payload_only) {
        PendingOutput pending(out);
        if (!pending.create(&err)) return report(EXIT_FAILED, err, &progress);
        FileWriter writer(pending.fd(), out.string());
        if (!write_payload(entries, &writer, &err, &progress) || !writer.flush(&err) ||
            !pending.commit(default_file_mode(), &err)) {
            return report(EXIT_FAILED, err, &progress);
        }
        return EXIT_OK;
    }
    const std::uint64_t size = payload_size(entries);
    if (reuse) reuse->entry_list = entry_list(entries);
    int status = EXIT_OK;
    if (options.compress) {
        // The payload goes to a scratch file first, where it is compressed
        // block by block.
        ScratchFile stream;
        if (!stream.create(scratch_dir_for(out), &err)) return report(EXIT_FAILED, err, &progress);
        FileWriter writer(stream.fd(), "a scratch file");
        if (!write_payload(entries, &writer, &err, &progress) || !writer.flush(&err) || !stream.map(&err)) {
            return report(EXIT_FAILED, err, &progress);
        }
        status = make_compressed_executable(options, stream.bytes(), reuse ? &*reuse : nullptr, &progress);
    } else {
        auto source = [&](FileWriter* writer, std::string* source_err) {
            return write_payload(entries, writer, source_err, &progress);
        };
        status = make_executable(out, size, MOLVEX_ENCODING_STORED, source, nullptr, options.stop,
                                 reuse ? &*reuse : nullptr, &progress);
    }
    progress.finish();
    if (status == EXIT_OK && ::isatty(STDERR_FILENO)) summarize(out, entries, size);
    return status;
}

int pack_raw(const Options& options) {
    std::string err;
    std::optional<ReuseSettings> reuse;
    if (!choose_reuse_settings(options, &reuse, &err)) return report(EXIT_BAD_INPUT, err);
    // The bytes are not checked, only read.
    MappedFile payload;
    if (!payload.open(*options.input, &err)) return report(EXIT_BAD_INPUT, err);
    std::vector<PayloadRecord> records;
    std::string damage;
    if (reuse && parse_payload(payload.bytes(), &records, &damage)) reuse->entry_list = entry_list(records);
    Progress progress(STDERR_FILENO);
    if (options.compress) return make_compressed_executable(options, payload.bytes(), reuse ? &*reuse : nullptr, &progress);
    auto source = [&](FileWriter* writer, std::string* source_err) {
        return writer->put(payload.bytes().data(), payload.bytes().size(), source_err);
    };
    return make_executable(*options.output, payload.bytes().size(), MOLVEX_ENCODING_STORED, source, nullptr,
                           options.stop, reuse ? &*reuse : nullptr, &progress);
}

// --list and --info: what could be read goes to standard output, then the
// damage, if any, after it.
int inspect(const Options& options, bool (*print)(const fs::path&, std::FILE*, std::string*)) {
    std::string err;
    if (!print(*options.input, stdout, &err)) {
        std::fflush(stdout);
        return report(EXIT_BAD_INPUT, err);
    }
    return EXIT_OK;
}

int verify(const Options& options) {
    std::string err, verdict;
    if (!verify_packed_file(*options.input, &verdict, &err)) return report(EXIT_BAD_INPUT, err);
    std::fputs(verdict.c_str(), stdout);
    return EXIT_OK;
}

int extract(const Options& options) {
    std::string err;
    switch (extract_payload_file(*options.input, *options.target_dir, &err)) {
        case ExtractStatus::ok:
            return EXIT_OK;
        case ExtractStatus::bad_input:
            return report(EXIT_BAD_INPUT, err);
        case ExtractStatus::failed:
            return report(EXIT_FAILED, err);
    }
    return EXIT_FAILED;
}

int run(int argc, char** argv) {
    Options options;
    if (int status = parse_command_line(argc, argv, &options); status >= 0) return status;
    install_interrupt_handlers();
    switch (options.mode) {
        case Mode::pack:
        case Mode::payload_only:
            return pack(options);
        case Mode::raw:
            return pack_raw(options);
        case Mode::list:
            return inspect(options, list_payload);
        case Mode::info:
            return inspect(options, print_info);
        case Mode::verify:
            return verify(options);
        case Mode::extract:
            return extract(options);
    }
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    // Every temporary file is gone once run() has returned.
    reraise_pending_interrupt();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "molvex-pack: cannot write to standard output: %s\n", std::strerror(errno));
        return EXIT_FAILED;
    }
    return status;
}
