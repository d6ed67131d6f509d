// Every message the launcher writes, defined once. Texts are the system's
// own and must stay byte for byte as they are: scripts and tests match them.
// The texts that molvex-pack says alike live beside the rules they belong
// to in format/ (why a block does not decode, compressed_format.hpp; what
// stands in an entry's way and why a folder is not private,
// unpack_rules.hpp) and come in with this header, as do those that
// supervision writes itself (supervision_messages.hpp).
#pragma once

#include "compressed_format.hpp"
#include "supervision_messages.hpp"
#include "unpack_rules.hpp"

// Standard output (puts adds the newline).
inline constexpr const char MSG_NO_PAYLOAD_HEADER[] = "Error, couldn't find attached data header.";
inline constexpr const char MSG_OUT_OF_MEMORY[] = "Error, couldn't allocate memory.";

// Standard error, printf formats.
inline constexpr const char MSG_TEMPLATE_FAILED[] = "Error, couldn't runtime expand spec '%s'.\n";
// The path and the system's text for the failure.
inline constexpr const char MSG_OPEN_FAILED[] = "Error, failed to open '%s' for writing: %s.\n";
inline constexpr const char MSG_DIRECTORY_EXISTS[] = "Error, extraction directory '%s' exists already.\n";
inline constexpr const char MSG_PAYLOAD_TRUNCATED[] =
    "Error, attached data is damaged: an entry runs past its end.\n";
inline constexpr const char MSG_PAYLOAD_TOO_SHORT[] =
    "Error, attached data is damaged: it is too short for its header.\n";
inline constexpr const char MSG_NAME_TOO_LONG[] =
    "Error, attached data is damaged: a name or link target is longer than 1023 bytes.\n";
// A compressed payload: its header or block table is inconsistent (one of
// the COMPRESSED_DAMAGE_* texts of compressed_format.hpp); a block does
// not decode to its bytes (its number, the block count and one of the
// BLOCK_DAMAGE_* texts of compressed_format.hpp); a
// payload whose encoding this launcher cannot decode.
inline constexpr const char MSG_COMPRESSED_LAYOUT_DAMAGED[] = "Error, attached data is damaged: %s.\n";
inline constexpr const char MSG_BLOCK_DAMAGED[] =
    "Error, attached data is damaged: block %llu of %llu of its payload does not decode (%s).\n";
// The checksum table (block_checksum.hpp): a block of the payload's stream
// (its number and the block count) whose bytes are not those that were
// packed; a table that does not fit the payload.
inline constexpr const char MSG_BLOCK_CHECKSUM_MISMATCH[] =
    "Error, attached data is damaged: block %llu of %llu of its payload does not match its checksum.\n";
inline constexpr const char MSG_CHECKSUM_TABLE_DAMAGED[] =
    "Error, attached data is damaged: its checksum table does not fit its payload.\n";
inline constexpr const char MSG_ENCODING_UNKNOWN[] =
    "Error, attached data is damaged: the record names an encoding (%u) that this launcher cannot decode.\n";
// MSG_UNPACK_INTERRUPTED: supervision_messages.hpp.
// The file this launcher runs from is shorter than its program headers
// need: its size and the size it needs (size_text.hpp), then
// INCOMPLETE_FILE_HINT (image_layout.hpp).
inline constexpr const char MSG_FILE_INCOMPLETE[] =
    "Error, this file is incomplete: it has %s of its %s; %s.\n";
// The record's sizes reach outside the payload's segment.
inline constexpr const char MSG_RECORD_OUTSIDE_IMAGE[] =
    "Error, attached data is damaged: the sizes in the record beside it reach outside this file's data.\n";
inline constexpr const char MSG_NO_PROGRAM_PATH[] = "Error, couldn't read own path from /proc/self/exe";
// The places that may receive the extraction directory, checked before
// anything is created in them: the temporary directory, then
// XDG_RUNTIME_DIR, then FALLBACK_PLACE_TEMPLATE (launcher.hpp). Each
// refusal reads "<place> <reason>": one of the PLACE_* names with the
// directory it names, then one of the PLACE_REASON_* texts, printf formats
// both. The reasons are shared by the messages that name a single place,
// so they are given as macros, which the compiler joins into those texts.
#define MOLVEX_PLACE_REASON_UNUSABLE "cannot be used (%s)"
#define MOLVEX_PLACE_REASON_NOEXEC "is on a file system mounted noexec, where the main program cannot run"
inline constexpr const char PLACE_TEMPORARY_DIRECTORY[] = "the temporary directory '%s'";
inline constexpr const char PLACE_RUNTIME_DIRECTORY[] = "XDG_RUNTIME_DIR '%s'";
inline constexpr const char PLACE_RUNTIME_DIRECTORY_UNSET[] = "XDG_RUNTIME_DIR";
inline constexpr const char PLACE_FALLBACK_FOLDER[] = "the folder '%s'";
// The system's text for the error.
inline constexpr const char PLACE_REASON_UNUSABLE[] = MOLVEX_PLACE_REASON_UNUSABLE;
// A path that others could change: the reason names the folder or link at
// fault and what another user could do (TRUST_REASON_*).
inline constexpr const char PLACE_REASON_UNTRUSTED[] = "cannot be trusted: %s";
inline constexpr const char PLACE_REASON_NOEXEC[] = MOLVEX_PLACE_REASON_NOEXEC;
// The system's text for the error.
inline constexpr const char PLACE_REASON_READ_ONLY[] = "cannot be written (%s)";
// The room there and the payload's size (size_text.hpp).
inline constexpr const char PLACE_REASON_TOO_SMALL[] = "has %s free, but the application needs %s unpacked";
// XDG_RUNTIME_DIR is used only where the base directory convention's
// rules for it hold: set, absolute, the user's own, mode 0700.
inline constexpr const char PLACE_REASON_NOT_SET[] = "is not set";
inline constexpr const char PLACE_REASON_RELATIVE[] = "is not an absolute path";
inline constexpr const char PLACE_REASON_FOREIGN_OWNER[] = "belongs to another user (uid %lu)";
inline constexpr const char PLACE_REASON_OPEN_TO_OTHERS[] =
    "may be used by other users (mode %04o), where it must be its owner's alone";
// FALLBACK_PLACE_TEMPLATE does not expand: neither HOME (nor
// XDG_CACHE_HOME) nor the user database gives a home folder.
inline constexpr const char PLACE_REASON_NO_HOME[] = "cannot be named: no home folder is known";
// A place the run went to instead of the temporary directory that the
// user chose (TMPDIR set): the refusal of the temporary directory, and the
// place.
inline constexpr const char MSG_UNPACKING_ELSEWHERE[] = "Warning, %s; unpacking below '%s' for this start.\n";
// No place would do: the refusal of each, in the order they were tried.
inline constexpr const char MSG_NO_PLACE_TO_UNPACK[] =
    "Error, no place to unpack the application: %s; %s; %s; set TMPDIR to a private, writable directory with "
    "room for it, on a file system that allows running programs.\n";
// A temporary directory that cannot be used before any place is tried (a
// relative TMPDIR below a working directory that was removed), and one
// that the exec of the main program shows to be mounted noexec.
inline constexpr const char MSG_TEMP_UNUSABLE[] =
    "Error, the temporary directory '%s' " MOLVEX_PLACE_REASON_UNUSABLE
    "; set TMPDIR to another directory.\n";
inline constexpr const char MSG_TEMP_NOEXEC[] =
    "Error, the temporary directory '%s' " MOLVEX_PLACE_REASON_NOEXEC
    "; set TMPDIR to a directory on another "
    "file system.\n";
inline constexpr const char TRUST_REASON_FOREIGN_OWNER[] =
    "the folder '%s' on its path belongs to another user (uid %lu), who could put a program of their own in "
    "its "
    "place";
inline constexpr const char TRUST_REASON_SHARED_WRITABLE[] =
    "the folder '%s' on its path may be written by other users (mode %04o) and has no sticky bit, so they "
    "could "
    "put a program of their own in its place";
inline constexpr const char TRUST_REASON_FOREIGN_LINK[] =
    "its path leads through '%s', a symbolic link of another user (uid %lu) in a folder that others may "
    "write, "
    "who could point it elsewhere";
// Entries that would reach outside the extraction directory.
inline constexpr const char MSG_ENTRY_REFUSED[] = "Error, entry '%s' cannot be unpacked: %s.\n";
inline constexpr const char MSG_ENTRY_THROUGH_LINK[] =
    "Error, entry '%s' would be written through the symbolic link '%s' that an earlier entry made.\n";
// Unpacking into a folder of the user's choice: what stands at an entry's
// name, or on its way, and was not made by this unpacking (the entry, the
// path and one of the FOUND_* texts of unpack_rules.hpp). molvex-pack
// --extract says the same.
inline constexpr const char MSG_ENTRY_MEETS_UNKNOWN[] =
    "Error, entry '%s' cannot be unpacked: '%s' is %s %s.\n";
// The main program's folder is not the one this run made (written by the
// child just before the exec).
inline constexpr const char MSG_DIRECTORY_REPLACED[] =
    "Error, the extraction directory '%s' was moved or replaced before the main program started.\n";

// Reuse mode: a cache root or entry that this start does without, for a
// reason the user should fix; the start unpacks below the temporary
// directory instead. The reason is one of the texts below or the system's
// text for an error; the remedy one of CACHE_REMEDY_*, or empty where the
// cache root's template names neither {CACHE_DIR} nor {HOME}. The reasons
// for a folder that is not private to the user (link, not a directory,
// owner, writable) also say why a folder cannot be unpacked into
// (unpack_rules.hpp).
inline constexpr const char MSG_CACHE_UNUSABLE[] =
    "Warning, the cache folder '%s' cannot be used: %s; unpacking below the temporary directory for this "
    "start%s.\n";
inline constexpr const char CACHE_REASON_NOEXEC[] =
    "its file system is mounted noexec, where the main program cannot run";
// Reuse mode: a cache folder on a path that others could change is not
// used; this start unpacks below the temporary directory instead.
inline constexpr const char MSG_CACHE_UNTRUSTED[] =
    "Warning, the cache folder '%s' cannot be trusted: %s; unpacking below the temporary directory for this "
    "start%s.\n";
inline constexpr const char CACHE_REMEDY_CACHE_DIR[] =
    "; to use the cache, set XDG_CACHE_HOME to a private folder";
inline constexpr const char CACHE_REMEDY_HOME[] = "; to use the cache, set HOME to a private folder";
inline constexpr const char MSG_SETTINGS_DAMAGED[] =
    "Error, attached data is damaged: the settings beside it cannot be read.\n";

// Self-service (self_service.hpp): the payload's damage, with its offset in
// the payload and one of the DAMAGE_* texts; a payload that is not the one
// packed; more than one request at once.
inline constexpr const char MSG_PAYLOAD_DAMAGED_AT[] =
    "Error, attached data is damaged at offset %llu of its payload: %s.\n";
inline constexpr const char DAMAGE_NO_HEADER[] = "it does not start with its header";
inline constexpr const char DAMAGE_RUNS_PAST[] = "an entry runs past its end";
inline constexpr const char DAMAGE_NAME_TOO_LONG[] = "a name or link target is longer than 1023 bytes";
inline constexpr const char DAMAGE_LENGTH_FIELD[] = "its length field does not match";
inline constexpr const char MSG_ENTRY_LIST_MISMATCH[] =
    "Error, this file is damaged: the entry list beside its payload does not match the payload.\n";
inline constexpr const char MSG_CHECKSUM_TABLE_MISMATCH[] =
    "Error, this file is damaged: the checksum table beside its payload does not match the payload.\n";
inline constexpr const char MSG_DIGEST_MISMATCH[] =
    "Error, this file is damaged: its payload's sha256 is %s, not the %s recorded when it was packed.\n";
// The file is not as it was packed outside its payload
// (VERIFY_BUILD_ID_MISMATCH, listing_format.hpp); the file cannot be read
// for that check, with the system's text.
inline constexpr const char MSG_FILE_DAMAGED[] = "Error, this file is damaged: %s.\n";
inline constexpr const char MSG_OWN_FILE_UNREADABLE[] =
    "Error, this file cannot be checked whole: it cannot read its own file (%s).\n";
inline constexpr const char MSG_SELF_SERVICE_ONE_ONLY[] =
    "Error, set only one of MOLVEX_ONEFILE_INFO, MOLVEX_ONEFILE_LIST, MOLVEX_ONEFILE_VERIFY and "
    "MOLVEX_ONEFILE_EXTRACT.\n";
// MOLVEX_ONEFILE_EXTRACT=DIR: the folder, and the system's text or a
// reason of private_folder_problem (unpack_rules.hpp).
inline constexpr const char MSG_EXTRACT_FOLDER_UNUSABLE[] =
    "Error, the folder '%s' cannot be unpacked into: %s.\n";
inline constexpr const char MSG_EXTRACT_FOLDER_NOT_EMPTY[] =
    "Error, the folder '%s' to unpack into is not empty%s.\n";
// The entry's name and the system's text.
inline constexpr const char MSG_EXTRACT_FAILED[] = "Error, entry '%s' could not be unpacked: %s.\n";

// report_error labels (standard error, followed by ": <system text>").
inline constexpr const char LABEL_UNPACK_FAILED[] = "Error, couldn't unpack file to target path.";
inline constexpr const char LABEL_CACHE_INSTALL_FAILED[] =
    "Error, couldn't move the unpacked application into the cache";
inline constexpr const char LABEL_FORK_FAILED[] = "Error, couldn't launch child (fork)";
inline constexpr const char LABEL_EXEC_FAILED[] = "Error, couldn't launch child (exec)";
inline constexpr const char LABEL_FSTAT[] = "fstat";
inline constexpr const char LABEL_FCHMOD[] = "fchmod";
// LABEL_WAITPID: supervision_messages.hpp.
