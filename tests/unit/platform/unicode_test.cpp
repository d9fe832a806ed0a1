// The Unicode case mapping and character classes that names and titles are
// compared and kept with: the full lower-case mapping of no particular
// language (so no Turkish dotless i), whole-word Greek final sigma, nothing
// lost from text that isn't valid UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.hpp"

namespace orvel::platform {
namespace {

TEST(UnicodeCase, LowersWithTheFullMappingOfNoParticularLanguage) {
    // Without the system's tables only ASCII would be lowered.
    auto loaded = load_unicode();
    ASSERT_TRUE(loaded) << loaded.error();
    struct Case {
        const char* what;
        std::string text;
        std::string lower;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "Hello WORLD 123 _-.", "hello world 123 _-."},
        // Turkish: the capital dotted I keeps its dot as a combining mark,
        // and a plain I becomes a plain i, not the dotless one.
        {"capital dotted I", "\u0130stanbul", "i\u0307stanbul"},
        {"several grow longer", "\u0130\u0130\u0130\u0130", "i\u0307i\u0307i\u0307i\u0307"},
        {"plain I, dotless i kept", "ISTANBUL \u0131", "istanbul \u0131"},
        {"German sharp s", "STRA\u00dfE \u1e9e", "stra\u00dfe \u00df"},
        {"Greek final sigma", "\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3 \u03a3",
         "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1\u03c2 \u03c3"},
        {"Kelvin sign", "\u212a", "k"},
        {"full width and accented", "\uff21 \u00c9T\u00c9", "\uff41 \u00e9t\u00e9"},
        {"outside the basic plane", "\U00010400", "\U00010428"},
        // Replaced as decode_lossy does, then lowered like the rest.
        {"invalid byte", "\u00c4B\xff", "\u00e4b\ufffd"},
        {"cut sequence at the end", "ABC\xc3", "abc\ufffd"},
        {"invalid ASCII only", "AB\xfe" "C", "ab\ufffdc"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_unicode(c.text), c.lower) << c.what;
}

TEST(UnicodeClasses, LettersAndNumbersOfAnyScript) {
    struct Case {
        char32_t c;
        bool alphabetic;
        bool number;
    };
    const Case cases[] = {
        {U'a', true, false},      {U'Z', true, false},       {U'1', false, true},
        {U'_', false, false},     {U' ', false, false},      {U'\u00e9', true, false},
        {U'\u05d0', true, false},  // Hebrew alef
        {U'\u4e2d', true, false},  // a Han character
        {U'\u0345', true, false},  // a combining mark that is alphabetic
        {U'\u0301', false, false},  // one that isn't
        {U'\u0661', false, true},  // Arabic-Indic digit one
        {U'\u2167', true, true},   // Roman numeral eight: a letter number
        {U'\u00bd', false, true},  // one half
        {U'\u00b2', false, true},  // superscript two
        {U'\U0001d7ce', false, true},  // mathematical bold digit zero
        {U'\u2014', false, false}, {U'\u3000', false, false}, {U'\ufffd', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << "U+" << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(is_number(c.c), c.number) << "U+" << std::hex << static_cast<unsigned>(c.c);
    }
}

}  // namespace
}  // namespace orvel::platform
