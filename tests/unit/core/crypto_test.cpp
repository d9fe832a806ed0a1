/*
 * Checks digests against published hex values, random bytes by their length and by two draws
 * differing, and the constant-time comparison by its answers alone, not by its timing.
 */
#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace orvel {
namespace {

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 2202 test case 2.
    EXPECT_EQ(to_hex(hmac_sha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // RFC 2202 test case 6: a key longer than the block is hashed first.
    EXPECT_EQ(to_hex(hmac_sha1(std::string(80, '\xaa'),
                               "Test Using Larger Than Block-Size Key - Hash Key First")),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Crypto, RandomBytesAreFreshEachTime) {
    EXPECT_EQ(random_bytes(32).size(), 32u);
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so luck won't fail this.
    EXPECT_NE(random_bytes(16), random_bytes(16));
    EXPECT_TRUE(random_bytes(0).empty());
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Different lengths compare as unequal, even where one text begins the other.
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace orvel
