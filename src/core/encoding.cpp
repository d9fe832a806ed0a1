/*
 * Converts between raw bytes and the text forms used in addresses, form bodies and HTML. The
 * percent and form encoders share append_escaped and differ in the set of characters they keep and
 * in how they write a blank. Base64 encoding has one core, whose output the URL-safe variant
 * rewrites, while decoding first settles the padding by form and then reads six bits a character.
 * All functions work on their arguments alone and share only constant tables.
 */
#include "core/encoding.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace orvel {

namespace {

constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_hex_upper[] = "0123456789ABCDEF";

// The six bits `c` stands for in `form`, or -1.
int base64_value(char c, Base64Form form) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Lenient counts as both, so it takes "+" and "-" alike for 62; each of the other two forms
    // takes just one of the pairs.
    const bool standard = form != Base64Form::url;
    const bool url_safe = form != Base64Form::padded;
    if ((standard && c == '+') || (url_safe && c == '-')) return 62;
    if ((standard && c == '/') || (url_safe && c == '_')) return 63;
    return -1;
}

// Plain ASCII ranges, independent of the locale; the bytes of a non-ASCII character fall outside
// them and get escaped.
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Bytes for which `keep` is false as "%XX"; a blank as "+" when `blank_as_plus`.
template <typename Keep>
void append_escaped(std::string& out, std::string_view text, Keep keep, bool blank_as_plus) {
    for (char c : text) {
        if (keep(c)) {
            out += c;
        } else if (blank_as_plus && c == ' ') {
            out += '+';
        } else {
            // Where char is signed, a byte such as 0xE9 is negative and would index before the
            // table; as unsigned it gives "%E9".
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += k_hex_upper[byte >> 4];
            out += k_hex_upper[byte & 0xF];
        }
    }
}

bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// What an HTML form leaves as it is.
bool is_form_kept(char c) { return is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_'; }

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
            // Only a literal "+" becomes a blank; an escaped one, "%2B", takes the next branch and
            // stays a plus.
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Repaired only once all escapes are joined, because one character may span several: "%C3%A9"
    // is two bytes but a single "é".
    return decode_lossy(bytes);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    // Three bytes make 24 bits, cut into four groups of six: "Man" becomes "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += k_b64[(v >> 6) & 63];
        out += k_b64[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills two characters, the second padded with zero bits: "M" becomes "TQ==". Two
    // bytes fill three, so "Ma" becomes "TWE=".
    if (rest == 1) {
        std::uint32_t v = at(i) << 16;
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += k_b64[(v >> 18) & 63];
        out += k_b64[(v >> 12) & 63];
        out += k_b64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string s = base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (auto& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Form form) {
    switch (form) {
        case Base64Form::lenient:
            while (!text.empty() && text.back() == '=') text.remove_suffix(1);
            break;
        case Base64Form::padded:
            if (text.size() % 4 != 0) return std::nullopt;
            // At most two "=" are padding; a third stays in the text and is refused below as an
            // unknown character.
            for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
            break;
        case Base64Form::url:
            break;
    }
    // One character over a full group carries six bits, too few for a byte, so no input encodes to
    // such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = base64_value(c, form);
        if (v < 0) return std::nullopt;
        // Older bits may shift out of the top: at most six are still unread before each step, so
        // the low twelve are all that matter. For "TQ", 19 and 16 make 1232; shifted right by the
        // four spare bits that is 77, "M", and the spare bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    append_escaped(out, text, is_unreserved, false);
    return out;
}

std::string percent_encode_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Every pair writes at least its "=", so the output is empty only before the first pair,
        // even when keys and values are empty.
        if (!out.empty()) out += '&';
        append_escaped(out, key, is_unreserved, false);
        out += '=';
        append_escaped(out, value, is_unreserved, false);
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        append_escaped(out, key, is_form_kept, true);
        out += '=';
        append_escaped(out, value, is_form_kept, true);
    }
    return out;
}

std::map<std::string, std::string> decode_query_lossy(std::string_view query) {
    // By hand rather than with the URL parser, which refuses a whole query
    // for one character a browser should have escaped.
    std::map<std::string, std::string> values;
    // Keys are decoded before they are stored, so "a%62" and "ab" name the same entry and the
    // later value wins.
    for (auto [key, value] : query_pairs(query)) values[form_decode(key)] = form_decode(value);
    return values;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A single pass over the input, so the "&" of a reference just written is never escaped again:
    // "<" gives "&lt;", not "&amp;lt;".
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

}  // namespace orvel
