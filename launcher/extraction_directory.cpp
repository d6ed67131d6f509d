#include "extraction_directory.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.hpp"
#include "messages.hpp"
#include "supervision.hpp"

volatile std::sig_atomic_t temporary_directory_fd = -1;
volatile std::sig_atomic_t extraction_directory_fd = -1;

namespace {

// Where the extraction directory's last component starts in its path.
std::size_t name_offset = 0;
// Device and inode of the extraction directory, set before
// extraction_directory_created.
struct stat extraction_identity;
// Device and inode of the folder the main program was written into.
struct stat main_folder_identity;
bool main_folder_noted = false;

// Levels of the temporary directory made by this run: the lengths of their
// paths, prefixes of extraction_directory, in the order they were made.
// created_count is raised only after the length is in place, so the
// handler never reads a length that is not yet written.
std::size_t created_lengths[PATH_CAPACITY / 2];
volatile std::sig_atomic_t created_count = 0;

// Cuts path (of length *length) at its last "/", dropping further trailing
// slashes, so that it names the directory holding what it named. "/" and
// "." are where it ends. False when nothing is left to cut.
bool cut_last_component(char* path, std::size_t* length) {
    std::size_t end = *length;
    while (end > 0 && path[end - 1] != '/') --end;
    if (end == 0) {
        if (std::strcmp(path, ".") == 0) return false;
        std::memcpy(path, ".", 2);
        *length = 1;
        return true;
    }
    if (*length == 1) return false;  // "/"
    while (end > 1 && path[end - 1] == '/') --end;
    path[end] = '\0';
    *length = end;
    return true;
}

// The path of the directory that receives the extraction directory.
std::size_t receiving_directory(char* path) {
    std::size_t length = std::strlen(extraction_directory);
    std::memcpy(path, extraction_directory, length + 1);
    cut_last_component(path, &length);
    return length;
}

[[noreturn]] void refuse(const char* format, const char* directory, const char* detail) {
    std::fprintf(stderr, format, directory, detail);
    end_failed_run();
}

// Other users must not be able to rename or replace what this run puts in
// the directory: it belongs to this user or to root, and nobody else may
// write it, unless the sticky bit keeps them to their own entries.
void check_ownership(const char* directory, const struct stat& status) {
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        std::fprintf(stderr, MSG_TEMP_FOREIGN_OWNER, directory, static_cast<unsigned long>(status.st_uid));
        end_failed_run();
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        std::fprintf(stderr, MSG_TEMP_SHARED_WRITABLE, directory, static_cast<unsigned>(status.st_mode & 07777));
        end_failed_run();
    }
}

// The checks that need nothing but the directory's descriptor: a noexec
// mount, no write permission (or a read-only mount), less room than the
// payload's size. The files take about as much unpacked (the payload adds
// only names and sizes, the file system rounds each file up to a block);
// an exact sum would mean reading every entry's header beforehand, which
// touches a page of the payload per entry and costs a launch milliseconds.
void check_file_system(int fd, const char* directory) {
    struct statvfs file_system;
    if (fstatvfs(fd, &file_system) != 0) refuse(MSG_TEMP_UNUSABLE, directory, std::strerror(errno));
    if (file_system.f_flag & ST_NOEXEC) refuse(MSG_TEMP_NOEXEC, directory, "");
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        refuse(MSG_TEMP_READ_ONLY, directory, std::strerror(errno));
    }
    std::uint64_t unpacked_bytes = payload_size();
    if (file_system.f_blocks == 0) return;  // a file system that counts no blocks
    // Root may use the blocks reserved for it.
    std::uint64_t blocks = geteuid() == 0 ? file_system.f_bfree : file_system.f_bavail;
    std::uint64_t available = blocks * file_system.f_frsize;
    if (unpacked_bytes > available) {
        std::fprintf(stderr, MSG_TEMP_TOO_SMALL, directory, static_cast<unsigned long long>(available),
                     static_cast<unsigned long long>(unpacked_bytes));
        end_failed_run();
    }
}

// Makes the missing levels of the receiving directory below the existing
// one, path cut to existing_length, top down, noting each that this run
// made. Termination signals are held back meanwhile, so that a level is
// never made without being noted.
void create_missing_levels(const char* receiving, std::size_t receiving_length, std::size_t existing_length) {
    sigset_t saved;
    block_termination_signals(&saved);
    char level[PATH_CAPACITY];
    std::size_t start = existing_length;
    while (start < receiving_length) {
        std::size_t end = start;
        while (end < receiving_length && receiving[end] == '/') ++end;
        while (end < receiving_length && receiving[end] != '/') ++end;
        std::memcpy(level, receiving, end);
        level[end] = '\0';
        if (mkdir(level, UNPACKED_DIRECTORY_MODE) == 0) {
            created_lengths[created_count] = end;
            created_count = created_count + 1;
        } else if (errno != EEXIST) {
            int error_number = errno;
            restore_signal_mask(&saved);
            refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(error_number));
        }
        start = end;
    }
    restore_signal_mask(&saved);
}

}  // namespace

void prepare_temporary_directory() {
    char receiving[PATH_CAPACITY];
    std::size_t receiving_length = receiving_directory(receiving);
    name_offset = std::strlen(extraction_directory);
    while (name_offset > 0 && extraction_directory[name_offset - 1] != '/') --name_offset;

    // The checks go to the directory that exists: the receiving one, or the
    // nearest existing level above it, below which the rest is made.
    char existing[PATH_CAPACITY];
    std::memcpy(existing, receiving, receiving_length + 1);
    std::size_t existing_length = receiving_length;
    int fd = -1;
    for (;;) {
        fd = open(existing, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) break;
        int error_number = errno;
        if (error_number != ENOENT || !cut_last_component(existing, &existing_length)) {
            refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(error_number));
        }
    }
    struct stat status;
    if (fstat(fd, &status) != 0) refuse(MSG_TEMP_UNUSABLE, existing, std::strerror(errno));
    check_ownership(existing, status);
    check_file_system(fd, existing);
    if (existing_length == receiving_length && std::strcmp(existing, receiving) == 0) {
        temporary_directory_fd = fd;
        return;
    }
    close(fd);
    // "." stands for the working directory of a relative path: the levels
    // below it start at the path's beginning.
    if (std::strcmp(existing, ".") == 0 && receiving[0] != '.') existing_length = 0;
    create_missing_levels(receiving, receiving_length, existing_length);
    fd = open(receiving, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &status) != 0) refuse(MSG_TEMP_UNUSABLE, receiving, std::strerror(errno));
    check_ownership(receiving, status);
    temporary_directory_fd = fd;
}

int create_extraction_directory() {
    const char* name = extraction_directory + name_offset;
    if (mkdirat(temporary_directory_fd, name, UNPACKED_DIRECTORY_MODE) != 0) {
        // Whatever stands at its path already (a directory, a file, a link)
        // belongs to somebody else, and nothing is written into it.
        if (errno == EEXIST) {
            std::fprintf(stderr, MSG_DIRECTORY_EXISTS, extraction_directory);
            end_failed_run();
        }
        return -1;
    }
    // Without the owner's read bit (umask) it is still reachable as a path.
    int fd = openat(temporary_directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = openat(temporary_directory_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &extraction_identity) != 0) {
        int error_number = errno;
        if (fd >= 0) close(fd);
        unlinkat(temporary_directory_fd, name, AT_REMOVEDIR);
        errno = error_number;
        return -1;
    }
    extraction_directory_fd = fd;
    extraction_directory_created = 1;
    return fd;
}

void remove_extraction_directory() {
    if (extraction_directory_created) {
        remove_tree_at(temporary_directory_fd, extraction_directory + name_offset, &extraction_identity);
    }
    char level[PATH_CAPACITY];
    for (int i = created_count; i > 0; --i) {
        std::size_t length = created_lengths[i - 1];
        std::memcpy(level, extraction_directory, length);
        level[length] = '\0';
        rmdir(level);
    }
}

void note_main_program_folder(int folder_fd) {
    main_folder_noted = fstat(folder_fd, &main_folder_identity) == 0;
}

void check_main_program_folder() {
    // Without an entry there is no main program, and the exec says so.
    if (main_program_path[0] == '\0') return;
    char folder[PATH_CAPACITY];
    std::size_t length = std::strlen(main_program_path);
    std::memcpy(folder, main_program_path, length + 1);
    while (length > 0 && folder[length - 1] != '/') --length;
    folder[length] = '\0';
    struct stat status;
    if (main_folder_noted && stat(folder, &status) == 0 && status.st_dev == main_folder_identity.st_dev &&
        status.st_ino == main_folder_identity.st_ino) {
        return;
    }
    std::fprintf(stderr, MSG_DIRECTORY_REPLACED, extraction_directory);
    _exit(EXIT_LAUNCHER_FAILURE);
}

void explain_exec_failure(int error_number) {
    struct statvfs file_system;
    if (error_number != EACCES || fstatvfs(temporary_directory_fd, &file_system) != 0) return;
    if ((file_system.f_flag & ST_NOEXEC) == 0) return;
    char receiving[PATH_CAPACITY];
    receiving_directory(receiving);
    std::fprintf(stderr, MSG_TEMP_NOEXEC, receiving);
}
