// SHA-256 against the published test vectors, with each engine, and fed in
// pieces that do not fall on block boundaries.
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sha256_blocks.hpp"

namespace {

using molvex::Sha256;

std::string hex(const Sha256::Digest& digest) {
    std::string text;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string digest_of(const std::string& message, Sha256::Engine engine, std::size_t piece) {
    Sha256 hash(engine);
    for (std::size_t at = 0; at < message.size(); at += piece) {
        std::string part = message.substr(at, piece);
        hash.update({reinterpret_cast<const unsigned char*>(part.data()), part.size()});
    }
    return hex(hash.finish());
}

TEST(Sha256, GivesThePublishedDigestsWithEachEngineWhateverThePieces) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits in the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (Sha256::Engine engine : {Sha256::Engine::fastest, Sha256::Engine::portable}) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{100000}}) {
            for (const auto& [message, expected] : vectors) {
                if (piece == 1 && message.size() > 1000) continue;  // slow and adds nothing
                EXPECT_EQ(digest_of(message, engine, piece), expected)
                    << message.size() << " bytes in pieces of " << piece << ", engine "
                    << (engine == Sha256::Engine::fastest ? "fastest" : "portable");
            }
        }
    }
}

// The one-shot digest of bytes in memory (the launcher's) agrees with the
// incremental one around every length where the padding changes shape.
TEST(Sha256, OneShotDigestAgreesWithTheIncrementalOne) {
    for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
        std::string message(size, '\0');
        for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 131 + 7);
        Sha256::Digest one_shot;
        sha256_digest(reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                      one_shot.data());
        EXPECT_EQ(hex(one_shot), digest_of(message, Sha256::Engine::portable, 100000)) << size << " bytes";
    }
}

}  // namespace
