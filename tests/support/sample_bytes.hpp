// Contents for test files whose compressibility matters: text that zstd
// shrinks well but that differs from line to line (so that a block decoded
// into the wrong place shows), and bytes without any repetition that zstd
// could use (their blocks are stored as they are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace molvex::test {

inline std::string text_bytes(std::size_t size, unsigned seed) {
    std::string data;
    data.reserve(size + 64);
    for (unsigned line = 0; data.size() < size; ++line) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "line %u of text %u\n", line, seed);
        data += buffer;
    }
    data.resize(size);
    return data;
}

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string data(size, '\0');
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& byte : data) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return data;
}

}  // namespace molvex::test
