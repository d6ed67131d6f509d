// Fuzzes the launcher's payload reader and extraction: the input is the
// payload that payload_begin() and payload_size() hand to the launcher, and
// check_payload_header() and extract_payload() unpack it into a private
// temporary directory, as a launch would. Input sizes are bounded by
// libFuzzer's -max_len, and so is everything written.
//
// Checked for every input, besides what the sanitizers see (a read past the
// payload's end faults, see PayloadPages):
// - the preparation of the temporary directory and the extraction (which
//   refuses names that reach outside and links on the way) succeed
//   exactly when an independent reading of the format (payload_model) finds
//   the terminator and every entry can be placed under molvex-pack
//   --extract's rules, which the launcher shares; then the tree on disk is
//   the one the model predicts, modes included, the cursor stands on the
//   length field, and the main program path names the first entry;
// - after the run, failed or not, the cleanup leaves nothing behind;
// - the same payload, compressed (compressed_stream.cpp, linked in) in
//   blocks of a size that the input chooses, from one byte on, some of
//   them stored as they are, unpacks the same way: every name, size field
//   and file may then straddle blocks.
//
// A failed extraction ends the process with exit code 2. libFuzzer cannot
// go on after an exit, and a process forked per input would hide the
// coverage of the code under test from it. So this target leaves out
// run_end.cpp, whose end_failed_run is "remove the extraction directory if
// this run made it, then exit(2)", and supplies one that removes the same
// way (extraction_directory.cpp, linked in) and then returns to the driver.
// The launcher core's state and its reports (launcher.cpp), extract.cpp and
// the payload's cursor (payload_cursor.cpp) are linked in as they are; the
// per-run state of the unpacking (the cursor, the remembered directories)
// is reset between inputs, as a new process would have it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compressed_format.hpp"
#include "extract.hpp"
#include "extraction_directory.hpp"
#include "fuzz_check.hpp"
#include "launcher.hpp"
#include "path_template.hpp"
#include "payload_cursor.hpp"
#include "payload_model.hpp"
#include "payload_stream.hpp"
#include "payload_symbols.h"
#include "run_end.hpp"
#include "sweep.hpp"
#include "temporary_directory.hpp"

namespace {

sigjmp_buf* run_end = nullptr;
std::span<const unsigned char> current_payload;
// The record of a launcher packed in per-run mode, without a checksum
// table (the window holds the whole payload): zero but for the payload's
// size and encoding, written for each payload (use_payload), and the grace
// period. No signal ever reaches the handler here.
unsigned char record[MOLVEX_RECORD_SIZE];

void use_payload(std::span<const unsigned char> payload, std::uint32_t encoding) {
    current_payload = payload;
    write_le64(record + MOLVEX_RECORD_PAYLOAD_SIZE_OFFSET, payload.size());
    write_le32(record + MOLVEX_RECORD_ENCODING_OFFSET, encoding);
    write_le32(record + MOLVEX_RECORD_GRACE_OFFSET, MOLVEX_GRACE_DEFAULT);
}
std::filesystem::path scratch;

// The payload in pages of its own, as in a launcher's image, read-only and
// ending right before an inaccessible page, so that a read past its end
// faults. After the terminator the launcher hands the pages it has read
// back to the kernel (madvise), which must not touch libFuzzer's copy.
class PayloadPages {
public:
    PayloadPages(const std::uint8_t* data, std::size_t size) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        length_ = (size + page - 1) / page * page + page;
        // An anonymous mapping takes no descriptor: -1 is what mmap(2) asks for.
        // cppcheck-suppress invalidFunctionArg
        void* pages = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FUZZ_CHECK(pages != MAP_FAILED, "cannot map the payload's pages");
        base_ = static_cast<unsigned char*>(pages);
        unsigned char* guard = base_ + length_ - page;
        std::memcpy(guard - size, data, size);
        FUZZ_CHECK(mprotect(base_, length_ - page, PROT_READ) == 0 && mprotect(guard, page, PROT_NONE) == 0,
                   "cannot protect the payload's pages");
        bytes_ = {guard - size, size};
    }
    ~PayloadPages() { munmap(base_, length_); }
    PayloadPages(const PayloadPages&) = delete;
    PayloadPages& operator=(const PayloadPages&) = delete;

    std::span<const unsigned char> bytes() const { return bytes_; }

private:
    unsigned char* base_ = nullptr;
    std::size_t length_ = 0;
    std::span<const unsigned char> bytes_;
};

bool extraction_failed() {
    sigjmp_buf landing;
    if (sigsetjmp(landing, 1) != 0) {
        run_end = nullptr;
        return true;
    }
    run_end = &landing;
    prepare_temporary_directory();
    extract_payload();
    run_end = nullptr;
    return false;
}

// What the previous input left in the unpacking's state goes, as it would
// with the end of its process.
void reset_run_state() {
    forget_directories();
    if (extraction_directory_fd >= 0) close(extraction_directory_fd);
    if (temporary_directory_fd >= 0) close(temporary_directory_fd);
    extraction_directory_fd = -1;
    temporary_directory_fd = -1;
    window = {nullptr, nullptr, false};
    window_on_payload = true;
    close_compressed_payload();
    main_program_path[0] = '\0';
    extraction_directory_created = 0;
    cleanup_armed = 1;
}

std::string leftovers() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        names += " " + entry.path().filename().string();
    }
    return names;
}

// `stream` as a compressed payload in blocks of `block_size` bytes; each
// block whose bit in `stored_mask` (taken round) is set is stored as it is.
std::vector<unsigned char> compressed(std::span<const unsigned char> stream, std::uint32_t block_size,
                                      std::uint8_t stored_mask) {
    std::vector<unsigned char> out(COMPRESSED_TABLE_OFFSET);
    std::copy(std::begin(COMPRESSED_HEADER), std::end(COMPRESSED_HEADER), out.begin());
    write_le32(out.data() + COMPRESSED_BLOCK_SIZE_OFFSET, block_size);
    write_le64(out.data() + COMPRESSED_STREAM_SIZE_OFFSET, stream.size());
    const std::uint64_t count = compressed_block_count(stream.size(), block_size);
    std::vector<unsigned char> blocks;
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::span<const unsigned char> block = stream.subspan(
            index * block_size, compressed_block_stream_bytes(stream.size(), block_size, index));
        std::uint32_t field = 0;
        if ((stored_mask >> (index % 8)) & 1) {
            field = COMPRESSED_BLOCK_STORED | static_cast<std::uint32_t>(block.size());
            blocks.insert(blocks.end(), block.begin(), block.end());
        } else {
            std::vector<unsigned char> frame(ZSTD_compressBound(block.size()));
            ZSTD_CCtx* context = ZSTD_createCCtx();
            ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
            ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
            const std::size_t size =
                ZSTD_compress2(context, frame.data(), frame.size(), block.data(), block.size());
            ZSTD_freeCCtx(context);
            FUZZ_CHECK(!ZSTD_isError(size), "zstd cannot compress a block");
            field = static_cast<std::uint32_t>(size);
            blocks.insert(blocks.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
        }
        unsigned char bytes[COMPRESSED_TABLE_FIELD];
        write_le32(bytes, field);
        out.insert(out.end(), bytes, bytes + sizeof bytes);
    }
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
}

// Unpacks the current payload; whether it failed, and the tree it left
// (removed again) when it did not.
std::optional<molvex::fuzz::Tree> unpacked_tree(bool* failed) {
    reset_run_state();
    FUZZ_CHECK(check_payload_header(), "the header check fails");
    *failed = extraction_failed();
    if (*failed) return std::nullopt;
    molvex::fuzz::Tree found = molvex::fuzz::read_tree(extraction_directory);
    remove_extraction_directory();
    return found;
}

}  // namespace

// run_end.cpp's failure paths, as the extraction sees them.
void end_failed_run() {
    remove_extraction_directory();
    // A failed run's process ends, and the threads that decode ahead with
    // it; here the process goes on, and the payload they read goes with
    // this input: they stop first.
    close_compressed_payload();
    siglongjmp(*run_end, 1);
}

// No termination signal is ever sent here.
void abandon_unpacking() { molvex::fuzz::fail_property(__FILE__, __LINE__, "unpacking abandoned"); }

const unsigned char* payload_begin() { return current_payload.data(); }
const unsigned char* record_begin() { return record; }

// The fuzzed trees are small and their folders new: nothing stands in the
// way that a sweep could remove.
bool sweep_for_room(int) { return false; }
// The scratch directory always takes the run, so the places tried after a
// refused temporary directory (temporary_directory.cpp) are never named.
bool expand_template(char*, const char*, std::size_t) { return false; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    umask(022);
    scratch = molvex::fuzz::make_scratch_directory();
    const std::string directory = (scratch / "x").string();
    FUZZ_CHECK(directory.size() + 1 + NAME_CAPACITY < PATH_CAPACITY,
               "the scratch directory's path is too long");
    std::memcpy(extraction_directory, directory.c_str(), directory.size() + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace molvex::fuzz;
    // Shorter payloads end the launch before extraction begins.
    if (size < PAYLOAD_HEADER_SIZE) return -1;
    const PayloadWalk walk = walk_payload({data, size});

    const PayloadPages pages(data, size);
    use_payload(pages.bytes(), MOLVEX_ENCODING_STORED);
    reset_run_state();
    const bool header = check_payload_header();
    FUZZ_CHECK(header == walk.header, "the header check says " + std::to_string(header));
    if (!header) return 0;

    const bool failed = extraction_failed();
    const Prediction prediction = predict(walk.entries, true);
    const bool should_unpack = walk.terminated && prediction.outcome == Outcome::unpacked;
    FUZZ_CHECK(failed != should_unpack, std::string(failed ? "failed" : "succeeded") + "; the model: " +
                                            (walk.terminated ? outcome_name(prediction.outcome) : "damaged") +
                                            " at entry " + std::to_string(prediction.failing_entry));
    if (!failed) {
        const std::string first =
            walk.entries.empty() ? "" : std::string(extraction_directory) + "/" + walk.entries[0].name;
        FUZZ_CHECK(first == main_program_path, "main program path '" + std::string(main_program_path) + "'");
        FUZZ_CHECK(window.cursor == current_payload.data() + walk.terminator_end,
                   "the cursor does not stand after the terminator");
        const Tree found = read_tree(extraction_directory);
        FUZZ_CHECK(found == prediction.tree, "unexpected tree:" + difference(prediction.tree, found));
        // The end of a run: end_child_and_clean_up removes what this run made.
        remove_extraction_directory();
    }
    FUZZ_CHECK(std::filesystem::is_empty(scratch), "left behind after the run:" + leftovers());

    // Compressed, the same payload unpacks the same way.
    const std::uint32_t block_size = 1 + static_cast<std::uint32_t>(data[size - 1]) % 64;
    const std::vector<unsigned char> packed = compressed({data, size}, block_size, data[size / 2]);
    const PayloadPages compressed_pages(packed.data(), packed.size());
    use_payload(compressed_pages.bytes(), MOLVEX_ENCODING_ZSTD);
    bool compressed_failed = false;
    const std::optional<Tree> compressed_tree = unpacked_tree(&compressed_failed);
    FUZZ_CHECK(compressed_failed == failed, std::string("compressed, the payload ") +
                                                (compressed_failed ? "failed" : "unpacked") +
                                                " in blocks of " + std::to_string(block_size));
    if (compressed_tree) {
        FUZZ_CHECK(*compressed_tree == prediction.tree,
                   "compressed, unexpected tree:" + difference(prediction.tree, *compressed_tree));
    }
    FUZZ_CHECK(std::filesystem::is_empty(scratch), "left behind after the compressed run:" + leftovers());
    return 0;
}
