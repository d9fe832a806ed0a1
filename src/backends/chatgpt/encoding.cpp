/*
 * Turns text into the forms that addresses, form bodies and HTML need, and reads Base64 and query
 * text back. Tables of allowed characters decide what the encoders leave as it is and what the
 * Base64 readers accept. Those readers answer bad input with nothing, while the query reader
 * carries on and keeps what it can. No state is kept between calls.
 */
#include "backends/chatgpt/encoding.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace orvel::chatgpt {

namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars k_standard_chars =
    urls::grammar::lut_chars("+/") + urls::grammar::alnum_chars;
constexpr urls::grammar::lut_chars k_url_chars = urls::grammar::lut_chars("-_") + urls::grammar::alnum_chars;
// What an HTML form leaves as it is.
constexpr urls::grammar::lut_chars k_form_chars = urls::grammar::lut_chars("*-._") + urls::grammar::alnum_chars;

// Empty text passes, so both Base64 readers hand an empty input on to the shared decoder.
bool all_of(std::string_view text, const urls::grammar::lut_chars& chars) {
    for (char c : text)
        if (!chars(c)) return false;
    return true;
}

urls::encoding_opts form_options() {
    urls::encoding_opts options;
    options.space_as_plus = true;
    return options;
}

// Gives -1 for anything but a hex digit, so both digits of an escape must be tested before they
// are combined.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" a blank, "%XX" a byte; an escape that isn't one stays as it stands.
std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, an "A". These two steps and the loop's own one pass the
            // whole escape.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Converted only once all bytes are gathered, because one character may span several escapes:
    // "%C3%A9" is a single "é".
    return decode_lossy(bytes);
}

}  // namespace

// The checks are strict here; the decoding itself, which takes either
// alphabet, is the shared one.
std::optional<std::string> decode_base64_padded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" count as padding. "QQ==" leaves "QQ" to check, while "Q===" leaves "Q=",
    // whose "=" is outside the alphabet, so it is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (!all_of(text.substr(0, text.size() - padding), k_standard_chars)) return std::nullopt;
    return base64_decode(text);
}

std::optional<std::string> decode_base64url(std::string_view text) {
    if (!all_of(text, k_url_chars)) return std::nullopt;
    return base64_decode(text);
}

std::string percent_encode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::string percent_encode_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Empty only before the first pair, since even an empty key and value leave a "=".
        if (!out.empty()) out += '&';
        out += percent_encode(key);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        // A real "+" isn't among the kept characters and becomes "%2B", so it can't be taken for a
        // blank.
        out += urls::encode(key, k_form_chars, form_options());
        out += '=';
        out += urls::encode(value, k_form_chars, form_options());
    }
    return out;
}

std::map<std::string, std::string> decode_query_lossy(std::string_view query) {
    // By hand rather than with the URL parser, which refuses a whole query
    // for one character a browser should have escaped.
    std::map<std::string, std::string> values;
    // Keys are decoded before they are stored, so "a=1&%61=2" gives one entry, "a" with "2".
    for (auto [key, value] : query_pairs(query)) values[form_decode(key)] = form_decode(value);
    return values;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input: the "&" that a reference brings in goes straight to the output and
    // isn't escaped again.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace orvel::chatgpt
