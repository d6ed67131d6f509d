// The launcher core asks for its attached payload; the removal tests never
// read one. The record is that of a launcher packed in per-run mode with
// the default stop settings, around no payload.
#include <cstdint>

#include "launcher.hpp"
#include "payload_symbols.h"

namespace {

struct RecordImage {
    unsigned char bytes[MOLVEX_RECORD_SIZE];
};

// Zero but for the grace period: per-run mode, SIGINT as the stop signal,
// no payload, no entry list, no checksum table.
constexpr RecordImage per_run_record() {
    RecordImage image{};
    write_le32(image.bytes + MOLVEX_RECORD_GRACE_OFFSET, MOLVEX_GRACE_DEFAULT);
    return image;
}

constexpr RecordImage RECORD = per_run_record();

}  // namespace

const unsigned char* payload_begin() { return nullptr; }
const unsigned char* record_begin() { return RECORD.bytes; }

// Nothing here runs from a packed file of its own.
void check_own_image(int) {}
