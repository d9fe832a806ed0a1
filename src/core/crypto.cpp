/*
 * Wraps OpenSSL's digests, HMAC and random generator so that callers deal in std::string and
 * std::string_view. The named hash functions pick an algorithm and go through digest or hmac,
 * which return raw bytes; to_hex turns such bytes into text. Each call stands alone, with no state
 * kept here between calls.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/result.hpp"

namespace orvel {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    ORVEL_CHECK(ok == 1);
    // Built with the length OpenSSL reported, since a digest may hold zero bytes: 32 bytes for
    // SHA-256, 20 for SHA-1.
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() hashes keys longer than the block size itself, as RFC 2104 says.
    auto* r = HMAC(md, key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
    ORVEL_CHECK(r != nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string sha1(std::string_view data) { return digest(EVP_sha1(), data); }
std::string hmac_sha1(std::string_view key, std::string_view message) {
    return hmac(EVP_sha1(), key, message);
}
std::string hmac_sha256(std::string_view key, std::string_view message) {
    return hmac(EVP_sha256(), key, message);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned, so a byte above 0x7F can't give a negative index: 0xAF becomes "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view text) { return to_hex(sha256(text)); }

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n == 0) return out;
    int ok = RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    ORVEL_CHECK(ok == 1);
    return out;
}

std::uint64_t random_u64() {
    std::string b = random_bytes(8);
    std::uint64_t v = 0;
    // The first byte ends up highest: 0x01 then 0x02 gives 0x0102 after two steps.
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // An empty view may have a null data pointer, so the comparison is skipped.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvel
