#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/codes.hpp"

namespace orvel {
namespace {

bool all_in_alphabet(const std::string& s) {
    return s.find_first_not_of(k_code_alphabet) == std::string::npos;
}

TEST(Codes, AlphabetLeavesOutLookAlikes) {
    EXPECT_EQ(k_code_alphabet.size(), 31u);
    for (char c : std::string("ilo01")) EXPECT_EQ(k_code_alphabet.find(c), std::string_view::npos);
}

TEST(Codes, RandomCodeDrawsFromTheAlphabet) {
    std::string a = random_code(32);
    std::string b = random_code(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(all_in_alphabet(a));
    EXPECT_NE(a, b);
    // Over many characters every letter turns up.
    std::set<char> seen;
    for (char c : random_code(5000)) seen.insert(c);
    EXPECT_EQ(seen.size(), 31u);
}

TEST(Codes, RejectionRuleDropsTheTopThirtySecond) {
    // index = high 64 bits of v * 31; dropped when the low 64 bits >= 31 * 2^59.
    EXPECT_EQ(code_index_of_draw(0), 0u);
    EXPECT_EQ(code_index_of_draw(~0ull), std::nullopt);  // lo = 2^64 - 31, dropped
    // The last letter is reachable.
    auto last = code_index_of_draw(0xf7bdef7bdef7bdf0ull);  // lowest draw giving index 30
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, 30u);
    // Walk a band of draws: exactly the ones whose low product bits reach
    // 31 * 2^59 are dropped, and every kept one lands below 31.
    std::uint64_t limit = 31ull << 59;
    int dropped = 0;
    for (std::uint64_t v = 0; v < 4096; ++v) {
        std::uint64_t draw = v * 0x0123456789ABCDEFull;
        unsigned __int128 p = static_cast<unsigned __int128>(draw) * 31;
        auto got = code_index_of_draw(draw);
        if (static_cast<std::uint64_t>(p) >= limit) {
            EXPECT_FALSE(got.has_value());
            ++dropped;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, static_cast<unsigned>(p >> 64));
            EXPECT_LT(*got, 31u);
        }
    }
    EXPECT_GT(dropped, 0);
}

TEST(Codes, AccessCodeShape) {
    for (int i = 0; i < 50; ++i) {
        std::string c = make_access_code();
        ASSERT_EQ(c.size(), 20u);
        EXPECT_EQ(c.substr(0, 6), "orvel-");
        EXPECT_EQ(c[10], '-');
        EXPECT_EQ(c[15], '-');
        std::string rest = c.substr(6, 4) + c.substr(11, 4) + c.substr(16, 4);
        EXPECT_TRUE(all_in_alphabet(rest)) << c;
    }
}

TEST(Codes, PcIdFromGuidOutput) {
    const std::string reg_output =
        "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
        "    MachineGuid    REG_SZ    7c9e6679-7425-40de-944b-e07fc1f90ae7\r\n\r\n";
    EXPECT_EQ(pc_id_from_guid_output(reg_output), "q2fmg23n");
    // Its digest holds 186 (a multiple of 31, so "a") and 255 (index 7, "h").
    EXPECT_EQ(pc_id_from_guid_output("12345678"), "tr59abht");
    EXPECT_EQ(pc_id_from_guid_output("1234567"), std::nullopt);  // 7 bytes: too short
    EXPECT_EQ(pc_id_from_guid_output(""), std::nullopt);
    EXPECT_EQ(pc_id_from_guid_output(" \r\n "), std::nullopt);
    // A Linux machine-id file: one line.
    EXPECT_EQ(pc_id_from_guid_output("7c9e6679-7425-40de-944b-e07fc1f90ae7\n"), "q2fmg23n");
}

TEST(Codes, MachinePcIdIsStableOnThisMachine) {
    std::string a = machine_pc_id();
    EXPECT_EQ(a.size(), 8u);
    EXPECT_TRUE(all_in_alphabet(a));
    EXPECT_EQ(a, machine_pc_id());
}

}  // namespace
}  // namespace orvel
