// A whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace molvex {

/// Inspection reads payloads of any size in place; mapping spares reading a
/// multi-gigabyte executable into the heap.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    /// Maps the regular file at `path`; an empty file gives empty bytes().
    bool open(const std::filesystem::path& path, std::string* err);
    /// Maps the regular file open as `fd` (which stays open), named `name`
    /// in messages.
    bool map(int fd, const std::filesystem::path& name, std::string* err);
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace molvex
