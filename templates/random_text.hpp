// The run-unique text of {RANDOM}: 8 random bytes written as 11 characters
// of the base64url alphabet. Private to the template expander; declared here
// so that the fallback generator and the encoding can be checked on their own.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t RANDOM_BYTES = 8;
inline constexpr std::size_t RANDOM_TEXT_LENGTH = 11;

// The fallback generator's seed: the exclusive or of the low and high halves
// of a local variable's address and of the time-stamp counter. A zero result
// becomes 1, because xorshift never leaves the zero state.
std::uint32_t fold_random_seed(std::uint64_t local_address, std::uint64_t time_stamp);

// Fills bytes from eight xorshift32 steps (13, 17, 5) starting at seed; byte
// k is the low byte of the state after step k + 1. A seed of 0 is run as 1.
void xorshift_bytes(std::uint32_t seed, unsigned char bytes[RANDOM_BYTES]);

// Writes the bytes as unpadded base64url (RFC 4648, section 5) and a
// terminator: always RANDOM_TEXT_LENGTH characters.
void encode_base64url(const unsigned char bytes[RANDOM_BYTES], char text[RANDOM_TEXT_LENGTH + 1]);
