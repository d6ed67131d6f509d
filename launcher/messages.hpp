// Every message the launcher writes, defined once. Texts are the system's
// own and must stay byte for byte as they are: scripts and tests match them.
#pragma once

// Standard output (puts adds the newline).
inline constexpr const char MSG_NO_PAYLOAD_HEADER[] = "Error, couldn't find attached data header.";
inline constexpr const char MSG_OUT_OF_MEMORY[] = "Error, couldn't allocate memory.";

// Standard error, printf formats.
inline constexpr const char MSG_TEMPLATE_FAILED[] = "Error, couldn't runtime expand spec '%s'.\n";
inline constexpr const char MSG_OPEN_FAILED[] = "Error, failed to open '%s' for writing.\n";
inline constexpr const char MSG_DIRECTORY_EXISTS[] =
    "Error, extraction directory '%s' exists already.\n";
inline constexpr const char MSG_PAYLOAD_TRUNCATED[] =
    "Error, attached data is damaged: an entry runs past its end.\n";
inline constexpr const char MSG_PAYLOAD_TOO_SHORT[] =
    "Error, attached data is damaged: it is too short for its header.\n";
inline constexpr const char MSG_NAME_TOO_LONG[] =
    "Error, attached data is damaged: a name or link target is longer than 1023 bytes.\n";
inline constexpr const char MSG_UNPACK_INTERRUPTED[] =
    "Error, unpacking was interrupted by a termination signal.\n";
inline constexpr const char MSG_NO_PROGRAM_PATH[] = "Error, couldn't read own path from /proc/self/exe";

// report_error labels (standard error, followed by ": <system text>").
inline constexpr const char LABEL_UNPACK_FAILED[] = "Error, couldn't unpack file to target path.";
inline constexpr const char LABEL_FORK_FAILED[] = "Error, couldn't launch child (fork)";
inline constexpr const char LABEL_EXEC_FAILED[] = "Error, couldn't launch child (exec)";
inline constexpr const char LABEL_FSTAT[] = "fstat";
inline constexpr const char LABEL_FCHMOD[] = "fchmod";
inline constexpr const char LABEL_WAITPID[] = "waitpid";
