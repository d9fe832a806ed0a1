#pragma once
// Time-based one-time codes (RFC 6238 over HMAC-SHA1, six digits, 30 s steps).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// True when `code` matches the Base32 `secret` at the current time, or within
// one step before or after it.
bool totp_check(std::string_view secret, std::string_view code);
bool totp_check_at(std::string_view secret, std::string_view code, std::int64_t now_ms);

// RFC 4648 Base32; lower case accepted, trailing bits that make no whole byte
// dropped. None for any character outside the alphabet.
std::optional<std::string> base32_decode(std::string_view text);
std::string base32_encode(std::string_view bytes);

// The six-digit HOTP code of `counter` (RFC 4226).
std::string hotp_code(std::string_view key, std::uint64_t counter);

}  // namespace orvel
