// Fuzzes what `molvex-pack --extract` does with a payload:
// extract_payload_into unpacks the input into an empty directory.
//
// Checked for every input, besides what the sanitizers see:
// - the status is the one an independent reading of the format and of the
//   unpacking (payload_model) predicts: a damaged payload and a name that
//   would leave the directory are refused before anything is written; an
//   entry through a link an earlier entry made, or one that contradicts an
//   earlier entry, is refused where it stands; a name the file system
//   cannot hold fails;
// - the tree on disk is the predicted one, modes included, also after a
//   failure part way (what was unpacked before stays);
// - nothing appears outside the directory.
//
// The directory lies four levels below a private scratch directory. Inputs
// with an absolute name, a name of more than four ".." components, or a
// link whose target is absolute or climbs are skipped: with those gone,
// even an extraction that failed to refuse what it must could not write
// outside the scratch directory, and the last check would see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "payload_extract.hpp"
#include "payload_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvex::fuzz;

constexpr std::size_t LEVELS = 4;

fs::path scratch;
fs::path target;

const char* status_name(molvex::ExtractStatus status) {
    switch (status) {
        case molvex::ExtractStatus::ok:
            return "ok";
        case molvex::ExtractStatus::bad_input:
            return "bad input";
        case molvex::ExtractStatus::failed:
            return "failed";
    }
    return "?";
}

molvex::ExtractStatus status_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::unpacked:
            return molvex::ExtractStatus::ok;
        case Outcome::system_error:
            return molvex::ExtractStatus::failed;
        case Outcome::refused:
        case Outcome::through_link:
        case Outcome::contradiction:
            return molvex::ExtractStatus::bad_input;
    }
    return molvex::ExtractStatus::failed;
}

bool may_leave_scratch(const PayloadWalk& walk) {
    for (const std::string& name : walk.names) {
        if (name.front() == '/' || parent_steps(name) > LEVELS) return true;
    }
    for (const ModelEntry& entry : walk.entries) {
        if (entry.link && !entry.content.empty() &&
            (entry.content.front() == '/' || parent_steps(entry.content) > 0)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    umask(022);
    scratch = molvex::fuzz::make_scratch_directory();
    fs::path level = scratch;
    for (std::size_t i = 1; i <= LEVELS; ++i) level /= std::to_string(i);
    fs::create_directories(level);
    target = level / "x";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> payload(data, size);
    const PayloadWalk walk = walk_payload(payload);
    if (may_leave_scratch(walk)) return -1;

    FUZZ_CHECK(mkdir(target.c_str(), 0700) == 0, "cannot make " + target.string());
    const int directory = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(directory >= 0, "cannot open " + target.string());
    std::string err;
    const molvex::ExtractStatus status = molvex::extract_payload_into(payload, directory, target, &err);
    close(directory);

    Prediction prediction;
    if (walk.header && walk.terminated && walk.length_field) {
        prediction = predict(walk.entries, true);
    } else {
        prediction.outcome = Outcome::refused;
    }
    const molvex::ExtractStatus expected = status_of(prediction.outcome);
    FUZZ_CHECK(status == expected, std::string(status_name(status)) + " (" + err +
                                       "); the model: " + outcome_name(prediction.outcome) + " at entry " +
                                       std::to_string(prediction.failing_entry));
    FUZZ_CHECK((status == molvex::ExtractStatus::ok) == err.empty(), "message: '" + err + "'");
    const Tree found = read_tree(target);
    FUZZ_CHECK(found == prediction.tree, "unexpected tree:" + difference(prediction.tree, found));

    fs::remove_all(target);
    Tree outside = read_tree(scratch);
    std::string chain;
    for (std::size_t i = 1; i <= LEVELS; ++i) {
        chain += (i == 1 ? "" : "/") + std::to_string(i);
        outside.erase(chain);
    }
    FUZZ_CHECK(outside.empty(), "written outside the directory:" + difference({}, outside));
    return 0;
}
