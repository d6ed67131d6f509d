#include "trusted_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_description.hpp"
#include "launcher.hpp"
#include "messages.hpp"

namespace {

// The kernel follows at most 40 links in one lookup.
constexpr int MAX_LINKS = 40;

// The part of the path still to be walked, the real folder reached so far
// (no links, "" for "/"), and room to put a link's target in front of the
// rest.
char pending[PATH_CAPACITY];
char resolved[PATH_CAPACITY];
char rewritten[PATH_CAPACITY];
// Room for the folder at fault, a link's target and the rest of a path
// behind it, the working directory, and the sentence that describes a
// problem: used only off the common way, so that a start that finds
// everything in order touches none of them.
char fault[PATH_CAPACITY];
char link_target[PATH_CAPACITY];
char link_rest[PATH_CAPACITY];
char working[PATH_CAPACITY];
char description[PATH_CAPACITY + 256];

bool writable_by_others(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

void note(PathTrust* trust, TrustProblem problem, const char* folder) {
    trust->problem = problem;
    join_text(fault, sizeof fault, folder[0] != '\0' ? folder : "/", "", "");
    trust->folder = fault;
}

// Whether the folder at path, whose status is given, can be trusted.
bool trusted_folder(const char* path, const struct stat& status, uid_t me, PathTrust* trust) {
    if (status.st_uid != me && status.st_uid != 0) {
        note(trust, TrustProblem::foreign_owner, path);
        trust->owner = status.st_uid;
        return false;
    }
    if (writable_by_others(status) && (status.st_mode & S_ISVTX) == 0) {
        note(trust, TrustProblem::shared_writable, path);
        trust->mode = status.st_mode & 07777;
        return false;
    }
    return true;
}

bool unusable(PathTrust* trust, const char* path, int error_number) {
    note(trust, TrustProblem::unusable, path);
    trust->error_number = error_number;
    return false;
}

// The status of the real folder resolved ("" is "/"), checked.
bool check_resolved(uid_t me, struct stat* status, PathTrust* trust) {
    const char* path = resolved[0] != '\0' ? resolved : "/";
    if (fstatat(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW) != 0) return unusable(trust, path, errno);
    return trusted_folder(path, *status, me, trust);
}

// Replaces the walk's remaining path with target followed by rest.
void continue_with_link(const char* target, const char* rest) {
    join_text(rewritten, sizeof rewritten, target, "/", rest);
    std::memcpy(pending, rewritten, std::strlen(rewritten) + 1);
}

bool walk(uid_t me, PathTrust* trust) {
    resolved[0] = '\0';
    struct stat folder;
    if (!check_resolved(me, &folder, trust)) return false;
    int links = 0;
    const char* next = pending;
    for (;;) {
        while (*next == '/') ++next;
        if (*next == '\0') return true;
        const char* end = next;
        while (*end != '\0' && *end != '/') ++end;
        std::size_t length = static_cast<std::size_t>(end - next);
        if (length == 1 && next[0] == '.') {
            next = end;
            continue;
        }
        std::size_t resolved_length = std::strlen(resolved);
        if (length == 2 && next[0] == '.' && next[1] == '.') {
            // resolved holds no links, so its parent is found in the text.
            while (resolved_length > 0 && resolved[resolved_length - 1] != '/') --resolved_length;
            resolved[resolved_length > 0 ? resolved_length - 1 : 0] = '\0';
            if (!check_resolved(me, &folder, trust)) return false;
            next = end;
            continue;
        }
        if (resolved_length + 1 + length >= PATH_CAPACITY) std::abort();
        resolved[resolved_length] = '/';
        std::memcpy(resolved + resolved_length + 1, next, length);
        resolved[resolved_length + 1 + length] = '\0';

        struct stat status;
        if (fstatat(AT_FDCWD, resolved, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Missing from here on: what this user makes below a trusted
            // folder is trusted.
            if (errno == ENOENT) return true;
            return unusable(trust, resolved, errno);
        }
        if (S_ISLNK(status.st_mode)) {
            // In a folder only root and this user may change, the link
            // cannot be swapped; in a shared one (sticky, or the walk would
            // have ended) its owner can.
            if (writable_by_others(folder) && status.st_uid != me && status.st_uid != 0) {
                note(trust, TrustProblem::foreign_link, resolved);
                trust->owner = status.st_uid;
                return false;
            }
            if (++links > MAX_LINKS) return unusable(trust, resolved, ELOOP);
            ssize_t target_length = readlink(resolved, link_target, sizeof link_target - 1);
            if (target_length < 0) return unusable(trust, resolved, errno);
            link_target[target_length] = '\0';
            resolved[resolved_length] = '\0';
            // The rest of the path moves into rewritten behind the target;
            // copy it first, as it lives in pending.
            join_text(link_rest, sizeof link_rest, end, "", "");
            continue_with_link(link_target, link_rest);
            next = pending;
            if (link_target[0] == '/') {
                resolved[0] = '\0';
                if (!check_resolved(me, &folder, trust)) return false;
            }
            continue;
        }
        if (!S_ISDIR(status.st_mode)) return unusable(trust, resolved, ENOTDIR);
        if (!trusted_folder(resolved, status, me, trust)) return false;
        folder = status;
        next = end;
    }
}

}  // namespace

void check_trusted_path(char* path, PathTrust* trust) {
    trust->problem = TrustProblem::none;
    uid_t me = geteuid();
    if (path[0] == '/') {
        // Level by level, each cut out of path in place. A link on the way
        // hands the whole path to the walk that resolves links.
        struct stat folder;
        if (fstatat(AT_FDCWD, "/", &folder, AT_SYMLINK_NOFOLLOW) != 0) {
            unusable(trust, "/", errno);
            return;
        }
        if (!trusted_folder("/", folder, me, trust)) return;
        for (std::size_t end = 1;; ++end) {
            char kept = path[end];
            if (kept != '\0' && kept != '/') continue;
            if (path[end - 1] == '/') {  // "//", or the root itself
                if (kept == '\0') return;
                continue;
            }
            path[end] = '\0';
            struct stat status;
            int result = fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW);
            int error_number = errno;
            bool trusted = result == 0 && S_ISDIR(status.st_mode) && trusted_folder(path, status, me, trust);
            path[end] = kept;
            if (result != 0) {
                // Missing from here on: what this user makes below a
                // trusted folder is trusted.
                if (error_number != ENOENT) {
                    path[end] = '\0';
                    unusable(trust, path, error_number);
                    path[end] = kept;
                }
                return;
            }
            if (S_ISLNK(status.st_mode)) break;
            if (result == 0 && !S_ISDIR(status.st_mode)) {
                path[end] = '\0';
                unusable(trust, path, ENOTDIR);
                path[end] = kept;
                return;
            }
            if (!trusted || kept == '\0') return;
        }
        join_text(pending, sizeof pending, path, "", "");
    } else {
        // Relative to the working directory, whose own path is looked at
        // from "/" as well.
        if (getcwd(working, sizeof working) == nullptr) {
            unusable(trust, ".", errno);
            return;
        }
        join_text(pending, sizeof pending, working, "/", path);
    }
    walk(me, trust);
}

const char* describe_trust_problem(const PathTrust& trust) {
    switch (trust.problem) {
        case TrustProblem::foreign_owner:
            std::snprintf(description, sizeof description, TRUST_REASON_FOREIGN_OWNER, trust.folder,
                          trust.owner);
            break;
        case TrustProblem::shared_writable:
            std::snprintf(description, sizeof description, TRUST_REASON_SHARED_WRITABLE, trust.folder,
                          trust.mode);
            break;
        case TrustProblem::foreign_link:
            std::snprintf(description, sizeof description, TRUST_REASON_FOREIGN_LINK, trust.folder,
                          trust.owner);
            break;
        case TrustProblem::unusable:
            std::snprintf(description, sizeof description, "'%s': %s", trust.folder,
                          error_description(trust.error_number));
            break;
        case TrustProblem::none:
            description[0] = '\0';
            break;
    }
    return description;
}
