// Base64 in its three forms, percent and form encoding, a browser's query and
// HTML escaping.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/encoding.hpp"

namespace orvel {
namespace {

TEST(Encoding, Base64RoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [raw, enc] : cases) {
        EXPECT_EQ(base64_encode(raw), enc);
        EXPECT_EQ(base64_decode(enc), raw);
    }
    // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are the ones
    // whose characters differ between the alphabets, and the URL form adds no "=".
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64_decode("a*b=").has_value());
}

// What peers send may mix the alphabets or pad as it likes; only a length no
// byte count gives and characters of neither alphabet are refused.
TEST(Encoding, LenientBase64TakesEitherAlphabet) {
    // A lone "a" carries six bits, too few for a byte. Padding may be absent or too long at the
    // end, but "=" in the middle is refused.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"aGk=", "hi"},       {"aGk", "hi"},   {"aGk=====", "hi"}, {"+/8=", "\xfb\xff"},
        {"-_8", "\xfb\xff"}, {"+_8", "\xfb\xff"}, {"a", std::nullopt},  {"a=Gk", std::nullopt},
        {"aG k", std::nullopt}, {"", ""},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(Encoding, FormAndPercentEncodedPairs) {
    // Form encoding writes a blank as "+", keeps "*" and escapes "~". The percent encoding below
    // does the reverse: "%20", "%2A" and a plain "~".
    EXPECT_EQ(form_encode({{"a b", "x*y-z._~+/&="}, {"k", "\xC3\xA9"}}), "a+b=x*y-z._%7E%2B%2F%26%3D&k=%C3%A9");
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(percent_encode_pairs({{"a b", "x*y~"}, {"r", "http://h/p?q=1"}}),
              "a%20b=x%2Ay~&r=http%3A%2F%2Fh%2Fp%3Fq%3D1");
}

TEST(Encoding, StrictBase64FormsAndAddresses) {
    struct Case {
        std::string text;
        std::optional<std::string> padded;  // standard alphabet, "=" required
        std::optional<std::string> url;     // URL-safe, no "="
    };
    // Each form refuses what only the other one allows. "aGVsbG8h" suits both, since its eight
    // characters need no padding and none differs between the alphabets.
    const Case cases[] = {
        {"aGk=", "hi", std::nullopt},
        {"aGk", std::nullopt, "hi"},
        {"aGVsbG8h", "hello!", "hello!"},
        {"+/8=", "\xfb\xff", std::nullopt},
        {"-_8", std::nullopt, "\xfb\xff"},
        {"aGk==", std::nullopt, std::nullopt},
        {"a Gk=", std::nullopt, std::nullopt},
        {"aG\nk=", std::nullopt, std::nullopt},
        {"a=Gk", std::nullopt, std::nullopt},
        {"a", std::nullopt, std::nullopt},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text, Base64Form::padded), c.padded) << c.text;
        EXPECT_EQ(base64_decode(c.text, Base64Form::url), c.url) << c.text;
    }
    EXPECT_EQ(percent_encode("a-._~ /é"), "a-._~%20%2F%C3%A9");
    EXPECT_EQ(html_escape(R"(<b a="x">Tom & 'Jerry'</b>)"),
              "&lt;b a=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/b&gt;");
    // The last "a" wins, the empty pair is skipped and "c" without "=" gets empty text. Broken
    // escapes stay as written, and a byte that isn't UTF-8 becomes U+FFFD. Keys are decoded too,
    // so "%6B" is "k", and "%2B" stays a plus instead of turning into a blank.
    EXPECT_EQ(decode_query_lossy("a=1&b=x+y%20z&a=2&&c&d=%zz%4&e=%FF&%6B=%2B<"),
              (std::map<std::string, std::string>{
                  {"a", "2"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz%4"}, {"e", "\xEF\xBF\xBD"}, {"k", "+<"}}));
}

}  // namespace
}  // namespace orvel
