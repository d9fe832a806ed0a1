/*
 * Reduces a URL to its scheme and host: cleaned strips what browsers ignore, the scheme ends at
 * the first colon, and the authority loses its user, port and path. The scheme picks the rules:
 * file has its own in file_host, the other special schemes use parse_web_host, and the rest use
 * parse_opaque_host or have no host. In parse_web_host the order matters: percent-decoding, ASCII
 * form, forbidden bytes, then the IPv4 test, each working on the result of the one before. An
 * empty optional means refusal, while an empty host means a valid URL without one.
 */
#include "tools/browser/web_url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <idn2.h>

#include "core/text.hpp"

namespace orvel {
namespace {

constexpr char k_end = '\0';

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_ascii_hex accepts. Setting bit 0x20 makes a letter lower case: 'F'
// is 0x46, becomes 0x66 and gives 15.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Code points no host may hold, whatever its scheme.
bool is_forbidden_host_byte(unsigned char c) {
    // A "%" is let through here because an opaque host keeps its percent escapes as written.
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A domain holds none of those, no control character, no "%" and no DEL.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Browsers drop leading and trailing controls and blanks, and every tab and
// line break anywhere, before they look at a URL.
std::string cleaned(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two hex digits after the "%"; otherwise the "%" is copied as it is. The
        // result is not scanned again, so "%2541" gives "%41" and not "A".
        if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Big
// values saturate: they fail the range check anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part, as between the dots of "1..2", is no number. A bare "0x" is one, and gives 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        // Growth stops above 2^40, well over the 2^32 of a whole address. Below that, a step
        // multiplies by 16 at most, so 64 bits cannot overflow.
        value = value > (std::uint64_t(1) << 40) ? value : value * radix + digit;
    }
    return value;
}

// Gives at least one part, so callers may use back(); "a.b." ends in an empty one. The parts are
// views into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." ends in a number too.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
}

std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills the bytes the others leave: with n numbers it has 5 - n bytes. In
    // "0x7f.1" that is three, so the limit is 2^24 and the address is 127 * 2^24 + 1, or
    // 127.0.0.1. Between one and four numbers get here, so the shift stays between 8 and 32 bits.
    const std::uint64_t last_limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> ipv6_pieces(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    // piece is the next slot to fill; compress is the slot after the one zero piece counted for
    // "::", or -1 without "::". Pieces after "::" are first stored right behind it and moved to
    // the end once their number is known.
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : k_end; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != k_end) {
        // Keeps the writes to address in range: with eight pieces taken, further input is refused.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal, so step back and read them again as decimal.
            p -= length;
            // The IPv4 tail needs two free pieces, so it can begin at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != k_end) {
                int part = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int digit = at(p) - '0';
                    // part is -1 until the first digit. A 0 followed by another digit is refused,
                    // so "01" fails.
                    if (part == -1) part = digit;
                    else if (part == 0) return std::nullopt;
                    else part = part * 10 + digit;
                    if (part > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: "192.168" gives 192 * 256 + 168, which is
                // 0xc0a8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something, so "1:" fails; in "1::" the second
            // colon is left for the top of the loop.
            if (at(p) == k_end) return std::nullopt;
        } else if (at(p) != k_end) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, the last one first. "1::2" is stored as 1, 0, 2
        // with compress at 2 and piece at 3, so one swap puts the 2 into slot 7 and a zero in its
        // old place.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces becomes "::".
    int compress = -1;
    // Starting at 1 makes a single zero too short to count, and the strict comparison below keeps
    // the first of two equal runs.
    int best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool skipping = false;
    for (int i = 0; i < 8; ++i) {
        if (skipping && address[i] == 0) continue;
        skipping = false;
        if (i == compress) {
            // The piece before has already written its colon, so one more makes "::"; at the start
            // both are needed.
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> parse_bracketed_ipv6(std::string_view input) {
    // Callers have seen the "[", so a closing "]" means at least two characters and the
    // subtraction below cannot wrap.
    if (!input.ends_with(']')) return std::nullopt;
    auto pieces = ipv6_pieces(input.substr(1, input.size() - 2));
    if (!pieces) return std::nullopt;
    return ipv6_text(*pieces);
}

// ---- Domains ----

bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain)
        if (c >= 0x80) return true;
    // A label already in Punycode goes to libidn2 too, although it is ASCII; the prefix counts in
    // capitals as well.
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && to_lower_ascii(label.substr(0, 4)) == "xn--") return true;
    return false;
}

// UTS #46 processing as browsers do it: non-transitional (ß and ς stay
// themselves), no STD3 rules, no DNS length check.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    if (!needs_idna(domain)) return to_lower_ascii(domain);
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), reinterpret_cast<uint8_t**>(&out),
                                  IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
        idn2_free(out);
        return std::nullopt;
    }
    // The buffer was allocated by libidn2, so the text is copied before idn2_free releases it.
    std::string ascii(out);
    idn2_free(out);
    return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (input.starts_with('[')) return parse_bracketed_ipv6(input);
    std::string out;
    for (unsigned char c : input) {
        if (is_forbidden_host_byte(c)) return std::nullopt;
        // Bytes are escaped one at a time, so a UTF-8 "ü" becomes "%C3%BC". Nothing is decoded or
        // lower-cased.
        if (c <= 0x1F || c >= 0x7F) out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

// Where the authority ends: the path, query or fragment begins.
std::size_t authority_end(std::string_view rest, bool special) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
    }
    return rest.size();
}

// "user:pass@host:port" gives the host; none when the port or host is bad.
std::optional<std::string> authority_host(std::string_view authority, bool special) {
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // Colons inside brackets belong to an IPv6 address, so "[::1]:80" is split at its last colon.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        else if (authority[i] == ']') in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) return std::nullopt;
        // Leading zeros don't count towards the length, so "00080" is port 80. More than five
        // further digits are refused before atoi could overflow. An empty port, as in "host:",
        // passes.
        const std::size_t digits = port.find_first_not_of('0');
        if (digits != std::string_view::npos && (port.size() - digits > 5 || std::atoi(std::string(port).c_str()) > 65535))
            return std::nullopt;
        if (host.empty()) return std::nullopt;
    }
    if (special) {
        if (host.empty()) return std::nullopt;
        return parse_web_host(host);
    }
    return parse_opaque_host(host);
}

std::optional<std::string> file_host(std::string_view rest) {
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) return std::string();
    rest.remove_prefix(2);
    std::string_view host = rest.substr(0, authority_end(rest, true));
    const bool drive_letter = host.size() == 2 && is_ascii_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (drive_letter || host.empty()) return std::string();
    auto parsed = parse_web_host(host);
    if (!parsed) return std::nullopt;
    if (*parsed == "localhost") return std::string();
    return parsed;
}

}  // namespace

std::optional<std::string> parse_web_host(std::string_view input) {
    if (input.starts_with('[')) return parse_bracketed_ipv6(input);
    // Decoding comes first so that an escaped name is recognised: "%65xample.com" is
    // "example.com", and "%2F" is caught below as a slash.
    const std::string domain = decode_lossy(percent_decoded(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_byte(c)) return std::nullopt;
    // Tested on the ASCII form, where full-width digits have become plain ones. A host that ends
    // in a number is an address or refused; it is not kept as a name.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

std::optional<WebUrlHost> parse_web_url_host(std::string_view raw) {
    const std::string input = cleaned(raw);
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < input.size() &&
           (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' ||
            input[colon] == '-' || input[colon] == '.'))
        ++colon;
    if (colon >= input.size() || input[colon] != ':') return std::nullopt;
    WebUrlHost url{to_lower_ascii(std::string_view(input).substr(0, colon)), {}};
    std::string_view rest = std::string_view(input).substr(colon + 1);

    // Handled before the other special schemes because a file URL may lack a host, which
    // authority_host refuses for them.
    if (url.scheme == "file") {
        auto host = file_host(rest);
        if (!host) return std::nullopt;
        url.host = std::move(*host);
        return url;
    }
    const bool special = is_special(url.scheme);
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return url;  // no authority, so no host
    }
    auto host = authority_host(rest.substr(0, authority_end(rest, special)), special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    return url;
}

}  // namespace orvel
