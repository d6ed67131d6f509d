// How a payload is written into a folder that the user names
// (MOLVEX_ONEFILE_EXTRACT=DIR and molvex-pack --extract FILE DIR): what
// folder may be unpacked into, how each file is made, and how what stands
// in an entry's way is described. The launcher and molvex-pack both keep
// these rules, and take them from here.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

// What stands at an entry's name or on its way and was not made by this
// unpacking (MSG_ENTRY_MEETS_UNKNOWN, messages.hpp; molvex-pack --extract
// says the same).
inline constexpr const char FOUND_LINK[] = "a symbolic link";
inline constexpr const char FOUND_FIFO[] = "a FIFO";
inline constexpr const char FOUND_SOCKET[] = "a socket";
inline constexpr const char FOUND_DEVICE[] = "a device";
inline constexpr const char FOUND_DIRECTORY[] = "a directory";
inline constexpr const char FOUND_FILE[] = "a file";
inline constexpr const char FOUND_NOT_MADE_HERE[] = "that this extraction did not make";

// Why a folder is not private to the user: the reasons that reuse mode
// gives for a cache folder it does without (MSG_CACHE_UNUSABLE,
// messages.hpp), and that both unpackers give for a folder they do not
// unpack into.
inline constexpr const char CACHE_REASON_LINK[] = "it is a symbolic link";
inline constexpr const char CACHE_REASON_NOT_DIRECTORY[] = "it is not a directory";
inline constexpr const char CACHE_REASON_FOREIGN_OWNER[] =
    "it belongs to another user, who could change the application in it";
inline constexpr const char CACHE_REASON_WRITABLE[] =
    "other users may write it and could change the application in it";

// The folder to unpack into, opened so that a link in its last component is
// refused rather than followed (O_NOFOLLOW); a FIFO there fails at once
// (O_DIRECTORY) instead of blocking the open.
inline constexpr int UNPACK_FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Every file is created, never opened: whatever already stands at its name
// (a file, a link, a FIFO that would block an open for writing until
// somebody reads it) makes the open fail instead, and the unpacker then
// looks at it. O_NONBLOCK keeps even that open from waiting.
inline constexpr int UNPACKED_FILE_OPEN_FLAGS =
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Why the folder with this status is not one that only `user` can change
// (a folder, owned by the user, writable by nobody else), or nullptr: one
// of the reasons that reuse mode gives for a cache folder it does without,
// which hold for a folder to unpack into alike. Group
// bits also stand for an access control list's mask, so a folder that an
// ACL opens to someone else counts as writable by others.
inline const char* private_folder_problem(const struct stat& status, uid_t user) {
    if (S_ISLNK(status.st_mode)) return CACHE_REASON_LINK;
    if (!S_ISDIR(status.st_mode)) return CACHE_REASON_NOT_DIRECTORY;
    if (status.st_uid != user) return CACHE_REASON_FOREIGN_OWNER;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return CACHE_REASON_WRITABLE;
    return nullptr;
}

// What an entry met at its name or on its way that the unpacking did not
// make (one of the FOUND_* texts), for MSG_ENTRY_MEETS_UNKNOWN.
inline const char* found_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK:
            return FOUND_LINK;
        case S_IFIFO:
            return FOUND_FIFO;
        case S_IFSOCK:
            return FOUND_SOCKET;
        case S_IFCHR:
        case S_IFBLK:
            return FOUND_DEVICE;
        case S_IFDIR:
            return FOUND_DIRECTORY;
        default:
            return FOUND_FILE;
    }
}
