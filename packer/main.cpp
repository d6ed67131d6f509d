// molvex-pack: packs a directory tree into a self-extracting executable,
// and inspects what it made.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "compressed_format.hpp"
#include "error_text.hpp"
#include "exit_status.hpp"
#include "inspection.hpp"
#include "interrupt.hpp"
#include "launcher_image.hpp"
#include "mapped_file.hpp"
#include "output_file.hpp"
#include "packed_executable.hpp"
#include "payload_compression.hpp"
#include "payload_extract.hpp"
#include "payload_listing.hpp"
#include "payload_tree.hpp"
#include "payload_writer.hpp"
#include "progress.hpp"
#include "reuse_format.hpp"
#include "reuse_settings.hpp"

namespace fs = std::filesystem;
using namespace molvex;

namespace {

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
    if (!output.create(&err) ||
        !write_packed_executable(launcher, payload_size, encoding, source, checksum_table, stop, reuse,
                                 output.fd(), out.string(), &err)) {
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
    auto source = [&](FileWriter* writer, std::string* source_err) {
        return compressed.write(writer, source_err);
    };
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
    bool chosen =
        reuse_settings_for(*options.output, options.cache_name,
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
    if (options.compress)
        return make_compressed_executable(options, payload.bytes(), reuse ? &*reuse : nullptr, &progress);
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
