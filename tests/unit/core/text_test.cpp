/*
 * Checks the UTF-8 text helpers against tables of inputs and exact outputs. shorten() folds white
 * space and limits by characters, while cut_to_bytes() leaves white space alone and limits by
 * bytes. They also treat the "…" mark differently: shorten() adds it on top of the limit,
 * cut_to_bytes() fits it inside.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace orvel {
namespace {

struct ShortenCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
};

TEST(Shorten, FoldsWhiteSpaceAndCutsByCharacters) {
    std::string e200;
    for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
    std::string e160;
    for (int i = 0; i < 160; ++i) e160 += "\xC3\xA9";
    const ShortenCase cases[] = {
        {"blanks, tab and new line between words", "  hello \t\n you  ", 10, "hello you"},
        {"exactly the limit", "abcdefghij", 10, "abcdefghij"},
        {"one over the limit", "abcdefghijk", 10, "abcdefghij\u2026"},
        {"counts characters not bytes", e200, 160, e160 + "\u2026"},
        {"empty", "", 10, ""},
        {"white space only", " \t\r\n\u00a0\u3000", 10, ""},
        {"unicode white space folds", "a\u2028b\u00a0c\u205fd\u0085e", 20, "a b c d e"},
        {"zero width space is not white space", "a\u200bb \ufeffc", 20, "a\u200bb \ufeffc"},
        {"cut inside a word, nothing trimmed after", "ab cd ef", 4, "ab c\u2026"},
        {"cut right after a blank keeps it", "ab cd", 3, "ab \u2026"},
        {"cut inside multi-byte text", "\u65e5\u672c\u8a9e\u306e\u6587", 3, "\u65e5\u672c\u8a9e\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shorten(c.text, c.limit), c.expected) << c.name;
    }
    std::string result = shorten(e200, 160);
    EXPECT_EQ(char_count(result), 161u);
    // 160 characters of two bytes and the three-byte mark: 320 + 3 = 323 bytes, though 161
    // characters.
    EXPECT_EQ(result.size(), 323u);
}

TEST(CutToBytes, CutsAtACharacterBoundaryWithAMark) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // A cut leaves limit minus three bytes for text. With limit 8 that is five: "ab" and one "é"
    // take four, and a second "é" would need six, so it goes. Replacements count at their new
    // size: "abcdef" and two U+FFFD would be twelve bytes, over the limit of 10.
    const Case cases[] = {
        {"short enough", "abc", 10, "abc"},
        {"exactly the limit", "abcdefghij", 10, "abcdefghij"},
        {"one over: the mark takes three bytes", "abcdefghijk", 10, "abcdefg\u2026"},
        {"never splits a character", "ab\u00e9\u00e9\u00e9\u00e9", 8, "ab\u00e9\u2026"},
        {"white space kept as it is", "a  \n b", 10, "a  \n b"},
        {"invalid bytes replaced", "a\xFF" "b", 10, "a\uFFFD" "b"},
        {"replacement that no longer fits", "abcdef\xFF\xFF", 10, "abcdef\u2026"},
        {"a sequence cut short by the look-ahead", "abcdefg\u00e9\u00e9\u00e9", 9, "abcdef\u2026"},
        {"no room for the mark", "abcdef", 2, ""},
    };
    for (const auto& c : cases) {
        std::string cut = cut_to_bytes(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.name;
        // Holds even where the mark itself is too big: at limit 2 the result is empty.
        EXPECT_LE(cut.size(), c.limit) << c.name;
        EXPECT_TRUE(is_valid_utf8(cut)) << c.name;
    }
}

TEST(Text, LossyDecodingReplacesEveryInvalidSequence) {
    // Literals such as "a\xFF" "b" are split because a hex escape would otherwise swallow the "b"
    // as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC3", "\uFFFD"},                      // cut short at the end
        {"\xE2\x82" "x", "\uFFFD" "x"},            // truncated three-byte sequence is one
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\U0001F600"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(decode_lossy(in), out);
        EXPECT_TRUE(is_valid_utf8(decode_lossy(in)));
    }
    EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(Text, TrimUsesTheWholeWhiteSpaceSet) {
    EXPECT_EQ(trim("\u3000\u00a0 x y \u2029\t"), "x y");
    EXPECT_EQ(trim("\u200bx\u200b"), "\u200bx\u200b");
    EXPECT_EQ(trim(" \n "), "");
    // Blanks at either end make no empty pieces, and U+2003 separates words like a plain blank.
    auto pieces = split_white_space("  one\ttwo\u2003three  ");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], "three");
}

}  // namespace
}  // namespace orvel
