#pragma once
// UTF-8 text helpers: lossy decoding, the Unicode White_Space set, counting and
// cutting by scalar values.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// Outside bytes as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// True when `s` is valid UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Both ends trimmed of every White_Space character (valid UTF-8 expected).
std::string trim(std::string_view s);

// Pieces between runs of white space, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view s);

// The "key=value" pairs of a query between its "&"s, still encoded, empty
// pairs skipped; a pair without "=" has an empty value.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view query);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter).
std::string take_chars(std::string_view s, std::size_t n);

// White space folded to single blanks, ends trimmed; beyond `limit` characters
// the text is cut and "…" appended.
std::string shorten(std::string_view text, std::size_t limit);

// At most `max_bytes` bytes of valid UTF-8 (invalid input replaced, as by
// decode_lossy): a longer text is cut at a character boundary and ends in
// "…". Only the start of `text` is looked at, so a huge text costs no more
// than a short one.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// Decodes one scalar value at `i`, advancing `i`; invalid input gives U+FFFD
// and advances by one byte.
char32_t next_char(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t c);

std::string to_lower_ascii(std::string_view s);

// The text (decoded lossily) without control characters (U+0000–U+001F,
// U+007F–U+009F): what a name that is stored and shown may hold.
std::string without_controls(std::string_view s);

// Both ends trimmed of blanks and tabs only, as HTTP trims header values.
std::string_view trim_blanks(std::string_view s);

}  // namespace orvel
