/*
 * Mounts tmpfs file systems in a mount namespace that the process enters once, before the first of
 * them, and undoes in destructors only what really was mounted or set.
 */
#include "robustness_fixture.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace molvex::test {

const std::string& private_mounts() {
    // The lambda runs once per process, so a failure is kept too: later callers get the same
    // reason without another try.
    static const std::string why_not = []() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) {
            return std::string("a mount namespace of its own is not permitted here (") +
                   std::strerror(errno) + "); it needs CAP_SYS_ADMIN";
        }
        // Nothing mounted here may reach the namespace this one was copied from.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("the mounts cannot be made private (") + std::strerror(errno) + ")";
        }
        return "";
    }();
    return why_not;
}

TmpfsMount::TmpfsMount(unsigned long flags, const std::string& options) {
    mount_at(flags, options, fs::canonical(parent_.path()) / "mnt");
}

TmpfsMount::TmpfsMount(unsigned long flags, const std::string& options, const fs::path& at) {
    mount_at(flags, options, at);
}

void TmpfsMount::mount_at(unsigned long flags, const std::string& options, const fs::path& at) {
    path_ = at;
    fs::create_directories(path_);
    why_not_ = private_mounts();
    // path_ is set by now, so without a mount path() still names a plain directory.
    if (!why_not_.empty()) return;
    if (mount("molvex-test", path_.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = std::string("mounting a tmpfs is not permitted here (") + std::strerror(errno) + ")";
        return;
    }
    mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
    // This runs before parent_ is destroyed, so the directory is uncovered by then; MNT_DETACH
    // succeeds even while files on the tmpfs are open.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

bool ImmutableFile::set() {
    set_ = set_immutable(path_, true);
    return set_;
}

ImmutableFile::~ImmutableFile() {
    if (set_) set_immutable(path_, false);
}

}  // namespace molvex::test
