/*
 * Decodes, checks and reshapes UTF-8 text without failing on bad bytes. valid_sequence() judges
 * the bytes, and next_char() wraps it as a cursor that moves on by at least one byte a call, so
 * loops built on it end on any input. Trimming, splitting and take_chars() cut the input at the
 * cursor's offsets and so copy invalid bytes as they stand, while decode_lossy() and
 * without_controls() put U+FFFD in their place.
 */
#include "core/text.hpp"

#include <algorithm>

namespace orvel {
namespace {

constexpr char32_t k_replacement = 0xFFFD;

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// number of bytes that make up the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need = 0;
    // These bounds hold for the second byte alone; later ones may be 80 to BF. Some lead bytes
    // narrow them: E0 and F0 to shut out overlong forms, ED to shut out surrogates, F4 to stop at
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    char32_t c = b0 & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // The k bytes before the end were good so far and count as one bad part: a text ending
            // in E2 82 gives bad = 2.
            bad = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80;
        unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is left out, as it may begin a character of its own: E2 41 gives
            // one replacement and then "A".
            bad = k;
            return 0;
        }
        // Each step adds six bits: for E2 82 AC, c goes from 2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return need + 1;
}

}  // namespace

// Needs i < s.size(), since the first byte is read without a check. Afterwards i is at the start
// of the next character or bad part.
char32_t next_char(std::string_view s, std::size_t& i) {
    std::size_t bad = 0;
    char32_t c = 0;
    std::size_t n = valid_sequence(s, i, bad, c);
    if (n == 0) {
        i += bad;
        return k_replacement;
    }
    i += n;
    return c;
}

// Expects a code point such as next_char() gives; the range isn't checked here. 0x20AC takes the
// three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A run of ASCII goes over as it is, at once.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        out.append(bytes.substr(i, ascii - i));
        i = ascii;
        if (i == bytes.size()) break;
        std::size_t bad = 0;
        char32_t c = 0;
        std::size_t n = valid_sequence(bytes, i, bad, c);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        char32_t c = 0;
        std::size_t n = valid_sequence(s, i, bad, c);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The characters with Unicode's White_Space property, which leaves out the zero-width space
// U+200B.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The views point into the caller's buffer, which must outlive them. Nothing is percent-decoded,
// and repeated names are kept in order: "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        pairs.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    return pairs;
}

std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) {
                // The piece ends at `at`, before the white space, because next_char() has already
                // moved i past it.
                pieces.emplace_back(s.substr(start, at - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) pieces.emplace_back(s.substr(start));
    return pieces;
}

std::string trim(std::string_view s) {
    // ASCII, the usual case, needs no decoding.
    if (std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        auto white = [](char ch) { return is_white_space(static_cast<unsigned char>(ch)); };
        std::size_t first = 0, end = s.size();
        while (first < end && white(s[first])) ++first;
        while (end > first && white(s[end - 1])) --end;
        return std::string(s.substr(first, end - first));
    }
    // next_char() only reads forwards, so the end can't be sought from the back; instead it moves
    // up after each character that isn't white space, and the last such move stands.
    std::size_t i = 0;
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    while (i < s.size()) {
        std::size_t at = i;
        char32_t c = next_char(s, i);
        if (!is_white_space(c)) {
            if (first == std::string_view::npos) first = at;
            end = i;
        }
    }
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, end - first));
}

// A bad part counts as one character, just as decode_lossy() would write it.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
    return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
    return std::string(s.substr(0, i));
}

// The limit counts characters without the ellipsis, so a shortened text has limit + 1 of them: "a
// b c" with limit 3 is joined to "a b c" and gives "a b…".
std::string shorten(std::string_view text, std::size_t limit) {
    // The pieces between runs of white space, joined by one blank each. An
    // ASCII byte, the usual case, needs no decoding.
    std::string joined;
    joined.reserve(text.size());
    bool ascii = true;
    std::size_t piece = std::string_view::npos;  // where the current one began
    auto add_piece = [&](std::size_t end) {
        if (!joined.empty()) joined += ' ';
        joined.append(text.substr(piece, end - piece));
        piece = std::string_view::npos;
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        const auto byte = static_cast<unsigned char>(text[i]);
        ascii = ascii && byte < 0x80;
        char32_t c = byte < 0x80 ? text[i++] : next_char(text, i);
        if (!is_white_space(c)) {
            if (piece == std::string_view::npos) piece = at;
        } else if (piece != std::string_view::npos) {
            add_piece(at);
        }
    }
    if (piece != std::string_view::npos) add_piece(text.size());
    // In pure ASCII bytes and characters are the same number, which saves the count.
    if ((ascii ? joined.size() : char_count(joined)) <= limit) return joined;
    return take_chars(joined, limit) + "\u2026";
}

// The limit is in bytes and includes the mark. "héllo" has 6 bytes; with max_bytes 5 there is room
// for 2 beside the mark, "é" would end at 3, so the result is "h…", 4 bytes.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view k_mark = "\u2026";
    // Lossy decoding never makes a text shorter: what lies past the first
    // max_bytes + 1 bytes can't be kept. A sequence cut short at that end
    // decodes to a stand-in that falls past the cut as well.
    std::string decoded = decode_lossy(text.substr(0, std::min(text.size(), max_bytes + 1)));
    if (decoded.size() <= max_bytes) return decoded;
    // Without room for the mark a cut text comes back empty rather than cut unmarked.
    if (max_bytes < k_mark.size()) return "";
    const std::size_t room = max_bytes - k_mark.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < decoded.size();) {
        next_char(decoded, i);
        if (i > room) break;
        end = i;
    }
    decoded.resize(end);
    decoded += k_mark;
    return decoded;
}

// Bytes past ASCII are left alone, so UTF-8 sequences stay whole.
std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Unlike trim(), this takes off spaces and tabs only and returns a view into the caller's buffer.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string without_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_char(s, i);
        // Tabs and line feeds go too. The range 7F to 9F has to be tested on decoded characters,
        // since bytes 80 to 9F also occur inside ordinary UTF-8 sequences.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        append_utf8(out, c);
    }
    return out;
}

}  // namespace orvel
