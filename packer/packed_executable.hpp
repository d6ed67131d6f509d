// Writing a packed executable: the prebuilt launcher with a payload in it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "file_writer.hpp"
#include "image_record.hpp"
#include "launcher_image.hpp"

namespace molvex {

/// Writes the payload's bytes to the writer it is given.
using PayloadSource = std::function<bool(FileWriter* out, std::string* err)>;

/// Writes `launcher` to `fd` with a payload of `payload_size` bytes from
/// `source`, stored as `encoding` says (MOLVEX_ENCODING_*), in the place of
/// its placeholder: the payload's segment and
/// section grow to the payload's size, the record says that size, what
/// followed the placeholder in the file moves behind the payload, and the
/// build id becomes the SHA-1 of the whole file, so that it differs between
/// payloads and not between runs. The record gets the stop settings `stop`,
/// this molvex-pack's version and the payload's SHA-256, which is hashed as
/// the payload streams through and written last.
///
/// Given `reuse`, the record also sets reuse mode with its cache name and
/// template, and the payload's content key, hashed and written the same
/// way. The SHA-1 of the build id is taken with the build id's, the
/// digest's and the key's bytes zero (as they are while the file streams
/// out); without `reuse` the key's bytes stay zero anyway.
///
/// Fails, without finishing the file, if `source` writes another number of
/// bytes. `out_name` names the output in messages.
/// The checksum table of the payload's stream (block_checksum.hpp) goes
/// behind the entry list (or the payload): `checksum_table` where it is
/// given (a compressed payload's, made from its stream), else made from the
/// stored payload's bytes as they stream through.
bool write_packed_executable(const LauncherImage& launcher, std::uint64_t payload_size,
                             std::uint32_t encoding, const PayloadSource& source,
                             const std::vector<unsigned char>* checksum_table, const StopSettings& stop,
                             const ReuseSettings* reuse, int fd, const std::string& out_name,
                             std::string* err);

}  // namespace molvex
