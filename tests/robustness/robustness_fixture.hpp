// Surroundings that a launcher run meets on other machines, made for one
// test: file systems mounted with a size limit or read-only or noexec, and
// entries that nobody may remove.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "harness.hpp"

namespace molvex::test {

// Gives this test process a mount namespace of its own, once, so that its
// mounts are seen by the launchers it starts and by nothing else, and
// vanish with it. Empty when that worked, else why it did not.
const std::string& private_mounts();

// A tmpfs mounted at a fresh directory for as long as the object lives.
// flags are mount(2) flags (MS_RDONLY, MS_NOEXEC); options the tmpfs data,
// e.g. "size=1m". mounted() is false, and why_not() says why, where this
// process may not mount.
class TmpfsMount {
public:
    TmpfsMount(unsigned long flags, const std::string& options);
    // The same, mounted over the directory at (such as /tmp) instead: what
    // was there is hidden from this process and what it starts until the
    // object goes.
    TmpfsMount(unsigned long flags, const std::string& options, const fs::path& at);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const fs::path& path() const { return path_; }

private:
    void mount_at(unsigned long flags, const std::string& options, const fs::path& at);

    TempDir parent_;
    fs::path path_;
    bool mounted_ = false;
    std::string why_not_;
};

// The immutable attribute of a file, set while the object lives: not even
// root may remove the file then. set() is false where the file system has
// no such attribute or this process may not set it.
class ImmutableFile {
public:
    explicit ImmutableFile(fs::path path) : path_(std::move(path)) {}
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool set();

private:
    fs::path path_;
    bool set_ = false;
};

}  // namespace molvex::test
