#pragma once
// Hashes, HMAC, secure random bytes and encodings over OpenSSL's one-shot APIs.

#include <cstdint>
#include <optional>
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

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The URL-safe alphabet without padding (sign-in verifiers and states).
std::string base64url_encode(std::string_view bytes);

}  // namespace orvel
