// SHA-1 against the published test vectors, with each engine, and fed in
// pieces that do not fall on block boundaries.
#include "sha1.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using molvex::Sha1;

// Feeds each message to a new Sha1 in pieces of a given size, then compares the finished digest,
// as lowercase hex, with the expected text. The test crosses the two engines, four piece sizes and
// four messages, and no hashing state passes from one combination to the next.
std::string hex(const Sha1::Digest& digest) {
    std::string text;
    // Room for two digits and the null that snprintf adds; the 02 in the format keeps a leading
    // zero, so byte 0x0a gives "0a".
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string digest_of(const std::string& message, Sha1::Engine engine, std::size_t piece) {
    Sha1 hash(engine);
    // An empty message never enters the loop, so its digest comes from finish() alone. The last
    // piece may be short: 1000000 bytes in pieces of 63 end with an update of 1 byte.
    for (std::size_t at = 0; at < message.size(); at += piece) {
        std::string part = message.substr(at, piece);
        hash.update({reinterpret_cast<const unsigned char*>(part.data()), part.size()});
    }
    return hex(hash.finish());
}

TEST(Sha1, GivesThePublishedDigestsWithEachEngineWhateverThePieces) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits in the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (Sha1::Engine engine : {Sha1::Engine::fastest, Sha1::Engine::portable}) {
        // 63 and 65 lie one byte either side of SHA-1's 64-byte block, so the block edge falls at
        // a shifting place in successive pieces.
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}, std::size_t{100000}}) {
            for (const auto& [message, expected] : vectors) {
                if (piece == 1 && message.size() > 1000) continue;  // slow and adds nothing
                EXPECT_EQ(digest_of(message, engine, piece), expected)
                    << message.size() << " bytes in pieces of " << piece << ", engine "
                    << (engine == Sha1::Engine::fastest ? "fastest" : "portable");
            }
        }
    }
}

}  // namespace
