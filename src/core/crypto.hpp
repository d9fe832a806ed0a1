#pragma once
// Hashes, HMAC and secure random bytes over OpenSSL's one-shot APIs.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// Raw digests as byte strings.
std::string sha256(std::string_view data);
std::string sha1(std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view message);
std::string hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal SHA-256 of the bytes of `text`.
std::string sha256_hex(std::string_view text);

std::string to_hex(std::string_view bytes);

// `n` bytes from OpenSSL's generator (per-thread, seeded and reseeded from the
// operating system). Aborts if the generator fails: nothing safe can follow.
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();

// Equality whose time depends only on the lengths, not on where bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace orvel
