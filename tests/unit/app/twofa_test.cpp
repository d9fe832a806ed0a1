#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/twofa.hpp"

namespace orvel {
namespace {

// The 20-byte key of RFC 6238's SHA-1 vectors, "12345678901234567890".
const std::string k_rfc_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc6238Sha1Vectors) {
    const std::pair<std::int64_t, const char*> vectors[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& [seconds, code] : vectors) {
        EXPECT_TRUE(totp_check_at(k_rfc_secret, code, seconds * 1000)) << seconds;
        EXPECT_EQ(hotp_code(*base32_decode(k_rfc_secret), static_cast<std::uint64_t>(seconds / 30)), code);
    }
}

TEST(Totp, AcceptsOneStepEitherSide) {
    const std::string key = *base32_decode(k_rfc_secret);
    const std::int64_t now = 1'700'000'000'000;
    const std::uint64_t step = now / 30'000;
    EXPECT_TRUE(totp_check_at(k_rfc_secret, hotp_code(key, step), now));
    EXPECT_TRUE(totp_check_at(k_rfc_secret, hotp_code(key, step - 1), now));
    EXPECT_TRUE(totp_check_at(k_rfc_secret, hotp_code(key, step + 1), now));
    EXPECT_FALSE(totp_check_at(k_rfc_secret, hotp_code(key, step - 2), now));
    EXPECT_FALSE(totp_check_at(k_rfc_secret, hotp_code(key, step + 2), now));
}

TEST(UsedSteps, EachStepIsAcceptedOncePerSecret) {
    const std::string key = *base32_decode(k_rfc_secret);
    const std::string other = "JBSWY3DPEHPK3PXP";
    const std::int64_t now = 1'700'000'000'000;
    const std::uint64_t step = now / 30'000;
    UsedSteps used;
    EXPECT_TRUE(used.accept(k_rfc_secret, hotp_code(key, step), now));
    EXPECT_FALSE(used.accept(k_rfc_secret, hotp_code(key, step), now));            // the same code again
    EXPECT_FALSE(used.accept(k_rfc_secret, " " + hotp_code(key, step), now + 20'000));  // typed differently, later
    EXPECT_TRUE(used.accept(k_rfc_secret, hotp_code(key, step - 1), now));         // another step still pairs
    EXPECT_FALSE(used.accept(k_rfc_secret, hotp_code(key, step - 2), now));        // too old: never matched
    EXPECT_TRUE(used.accept(other, hotp_code(*base32_decode(other), step), now));  // another secret's own steps
    // Two steps on, the old step no longer matches at all; its next one is new.
    EXPECT_FALSE(used.accept(k_rfc_secret, hotp_code(key, step), now + 60'000));
    EXPECT_TRUE(used.accept(k_rfc_secret, hotp_code(key, step + 2), now + 60'000));
}

TEST(Totp, HowTheTypedCodeIsRead) {
    // At t = 1234567890 s the code is 005924: it has a leading zero.
    const std::int64_t now = 1234567890LL * 1000;
    struct Case {
        std::string code;
        bool ok;
    } cases[] = {
        {"005924", true},      {"  005924 ", true},  {"005 924", true},
        {"\u3000005924\n", true},  {"005\t924", false},  {"005-924", false},
        {"5924", false},       {"05924", false},     {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(totp_check_at(k_rfc_secret, c.code, now), c.ok) << c.code;
}

TEST(Totp, HowTheSecretIsRead) {
    const std::int64_t now = 59'000;
    EXPECT_TRUE(totp_check_at("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "287082", now));
    EXPECT_TRUE(totp_check_at(k_rfc_secret + "====", "287082", now));
    for (std::string bad : {"GEZD GNBV", "GEZDGNBVGY3TQOJ1", "GEZDGNBVGY3TQOJ8", "GE=ZDGNBV"})
        EXPECT_FALSE(totp_check_at(bad, "287082", now)) << bad;
    // 26 characters = 130 bits: the two left-over bits are dropped.
    EXPECT_EQ(base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY")->size(), 16u);
    EXPECT_EQ(base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVG7"), base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVG4"));
}

TEST(Totp, AgreesWithAnOutsideAuthenticator) {
    // oathtool computes the code independently; skipped only where it is missing
    // and this is not CI.
    if (std::system("command -v oathtool >/dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "oathtool is missing; scripts/install-deps installs it";
        GTEST_SKIP() << "oathtool not installed";
    }
    const std::string secret = base32_encode("an example key of twenty");
    const std::int64_t at = 1'765'000'000;
    std::string cmd = "oathtool --totp -b -N @" + std::to_string(at) + " " + secret;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    std::string code(buf);
    while (!code.empty() && (code.back() == '\n')) code.pop_back();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_TRUE(totp_check_at(secret, code, at * 1000));
    EXPECT_EQ(hotp_code(*base32_decode(secret), static_cast<std::uint64_t>(at / 30)), code);
}

const auto wrong = [] { return false; };
const auto right = [] { return true; };

TEST(WrongCodeCounter, FiveWrongCodesThenTheWindowCloses) {
    WrongCodeCounter counter;
    const std::int64_t t0 = 1'700'000'000'000;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        auto r = counter.check(t0 + i, wrong);
        EXPECT_EQ(r.outcome, PairOutcome::wrong_code);
        EXPECT_EQ(r.count, i);
    }
    // Even the right code is refused for the rest of the window.
    EXPECT_EQ(counter.check(t0 + 599'999, right).outcome, PairOutcome::too_many_tries);
    // After the window the code is checked again; a wrong one starts at 1.
    auto later = counter.check(t0 + 1 + 600'001, wrong);
    EXPECT_EQ(later.outcome, PairOutcome::wrong_code);
    EXPECT_EQ(later.count, 1u);
}

TEST(WrongCodeCounter, RightCodeResetsTheCount) {
    WrongCodeCounter counter;
    for (int i = 0; i < 4; ++i) counter.check(1000 + i, wrong);
    EXPECT_EQ(counter.check(2000, right).outcome, PairOutcome::right_code);
    // The window start was cleared too, so the next wrong code opens a new one.
    EXPECT_EQ(counter.check(3000, wrong).count, 1u);
}

TEST(WrongCodeCounter, ParallelGuessesCannotPassTheLimit) {
    WrongCodeCounter counter;
    std::atomic<int> checked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                counter.check(1'000'000, [&] {
                    ++checked;
                    std::this_thread::yield();
                    return false;
                });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(checked.load(), 5);
}

}  // namespace
}  // namespace orvel
