// Whether a folder's path can be trusted: whether anybody but this user and
// root could change where it leads. The launcher unpacks below the
// temporary directory (or the cache root) and later starts the main program
// by its path; if another user could rename any folder on that path, they
// could put a folder of their own in its place between our checks and the
// exec, and have their program run as this user.
//
// Every folder from "/" down to the path's end is looked at, symbolic
// links resolved, as the kernel walks it: each must belong to root or to
// this user and be writable by nobody else, unless it has the sticky bit,
// which keeps others from renaming entries they do not own (the next level
// must then be ours or root's, as every level must). A symbolic link met on
// the way must belong to root or this user where its folder is shared.
// Group-writable counts as writable by others: whether the other members of
// a group are to be trusted cannot be told from here.
#pragma once

#include <cstddef>

#include "payload_format.hpp"

enum class TrustProblem : unsigned char {
    none,
    foreign_owner,    // a folder of another user
    shared_writable,  // others may write it and it has no sticky bit
    foreign_link,     // another user's link in a folder others may write
    unusable,         // a level cannot be examined (error_number)
};

struct PathTrust {
    TrustProblem problem;
    // The folder or link at fault (problem other than none); it lives
    // until the next check.
    const char* folder;
    unsigned long owner;  // foreign_owner, foreign_link
    unsigned mode;        // shared_writable
    int error_number;     // unusable
};

// Checks path (absolute, or relative to the working directory) as above.
// Where a level is missing the check ends there with problem none: what is
// made below a trusted folder by this user can be trusted. path is cut at
// each level in turn while it is looked at, and is as it was on return:
// nothing is copied on the way of a path without links, which is what
// every start checks.
void check_trusted_path(char* path, PathTrust* trust);

// A sentence that names the folder at fault and why, for messages of the
// form "... cannot be trusted: <reason>; ..."; it lives until the next call.
const char* describe_trust_problem(const PathTrust& trust);
