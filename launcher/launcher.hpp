// The launcher core: shared state of one run and the small operations that
// the other subsystems use.
//
// The launcher is procedural on purpose: free functions over fixed-size,
// process-global state, no exceptions, no RTTI, nothing from the C++
// library at run time. It depends on the C library alone.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "extraction_names.hpp"
#include "payload_format.hpp"
#include "run_state.hpp"

// Where a per-run start unpacks when the temporary directory cannot take
// it (not usable, not writable, not trusted, mounted noexec, too small)
// and XDG_RUNTIME_DIR cannot either: a folder of the user's own cache, with
// the extraction directory's name below it (temporary_directory.hpp).
inline constexpr const char FALLBACK_PLACE_TEMPLATE[] = "{CACHE_DIR}/molvex-onefile/run";
// The variable that names the user's runtime directory, tried before it.
inline constexpr const char ENV_RUNTIME_DIRECTORY[] = "XDG_RUNTIME_DIR";

// Variables the launcher sets for the main program (the run-unique ones are
// named in path_template.hpp).
inline constexpr const char ENV_DIRECTORY[] = "MOLVEX_ONEFILE_DIRECTORY";
inline constexpr const char ENV_ORIGINAL_ARGV0[] = "MOLVEX_ORIGINAL_ARGV0";
inline constexpr const char ENV_UNPACKED[] = "MOLVEX_ONEFILE_UNPACKED";

// WRITE_CHUNK, the largest write of file data, and MAX_REMEMBERED_DIRS:
// entry_placement.hpp.
// Exec attempts while the main program is busy (ETXTBSY), and the pause
// after each failed attempt in microseconds.
inline constexpr int EXEC_ATTEMPTS = 10;
inline constexpr unsigned EXEC_RETRY_PAUSE_US = 100000;

// EXIT_LAUNCHER_FAILURE, child_pid, cleanup_armed and the stop settings:
// run_state.hpp.

// The extraction directory of this run: filled once by expand_template
// before the termination handler is installed, read-only afterwards.
extern char extraction_directory[PATH_CAPACITY];
// Target path of the first entry; empty until extraction places it.
extern char main_program_path[PATH_CAPACITY];

// Written once by the main flow, read by the termination handler
// (sig_atomic_t, like child_pid and cleanup_armed of run_state.hpp):
// extraction_directory_created: set once this run's mkdir of the extraction
// directory succeeded. Only a directory this run made is ever removed.
extern volatile std::sig_atomic_t extraction_directory_created;

// The first byte of the attached payload in the read-only image, and the
// record's first byte (payload_symbols.h): the one seam between the image
// and the code that reads it (payload_image.cpp). Every accessor below
// reads the record through record_begin() (record_fields.cpp); a program
// without an image of its own supplies these two, and a record image.
const unsigned char* payload_begin();
const unsigned char* record_begin();
// The number of payload bytes that the link placed there.
std::uint64_t payload_size();
// How the payload is stored: MOLVEX_ENCODING_STORED or MOLVEX_ENCODING_ZSTD
// (payload_symbols.h); payload_stream.hpp reads either.
std::uint32_t payload_encoding();

// Ends the run with a message and failure_exit_code, before anything is
// made, when the file this launcher runs from is shorter than its program
// headers need (cut short), or when the record's sizes reach outside the
// payload's segment (image_check.cpp).
void check_own_image(int failure_exit_code);
// The same, where the file must also hold what tools read beyond the
// loaded bytes (its section headers): for the file's own check of itself.
void check_whole_own_image(int failure_exit_code);
// Where the payload starts in the launcher's file (image_check.cpp).
std::uint64_t payload_file_offset();
// Where the record lies in the launcher's file.
std::uint64_t record_file_offset();
// The build id note's bytes as loaded, their size and their offset in the
// file; false when the image has no such note.
bool own_build_id(const unsigned char** bytes, std::size_t* size, std::uint64_t* file_offset);
// The file this launcher runs from, opened for reading; -1 when it cannot
// be found.
int open_own_file();

// The settings that molvex-pack wrote beside the payload. reuse_mode()
// tells whether the launcher runs from a cache entry; the three texts name
// it (reuse_format.hpp) and are nullptr when the record is damaged.
bool reuse_mode();
const char* cache_root_template();
const char* cache_name();
const char* cache_key();
// Reuse mode: the size of the payload's entry list, which starts where the
// payload ends (0 when there is none).
std::uint64_t entry_list_size();

// The payload's checksum table (block_checksum.hpp): the stream bytes per
// checksum, 0 where the record has no table (records before version 6);
// the table's byte count; its first byte, behind the entry list.
std::uint32_t check_block_size();
std::uint64_t checksum_table_size();
const unsigned char* checksum_table();

// What identifies the file, for its self-service (self_service.hpp): the
// record's version, the payload's SHA-256 as molvex-pack recorded it (32
// bytes), and the version of the molvex-pack that made it (nullptr when the
// record is damaged).
std::uint32_t record_version();
const unsigned char* payload_digest();
const char* packer_version();
// Whether the record's mode, stop signal and encoding are values this
// launcher knows.
bool known_record_values();

// buffer (capacity bytes) = first + separator + second. A result that does
// not fit ends the process through abort, as every path over capacity does.
void join_text(char* buffer, std::size_t capacity, const char* first, const char* separator,
               const char* second);

// Writes "label: <system text for error_number>\n" to standard error.
void report_error(const char* label, int error_number);
