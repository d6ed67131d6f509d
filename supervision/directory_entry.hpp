// One record of getdents64, the directory read that the removal and the
// sweep use instead of directory streams (which allocate, and so cannot run
// inside the signal handler).
#pragma once

#include <cstdint>

struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
