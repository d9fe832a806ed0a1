#pragma once
// The exact encodings the ChatGPT sign-in and answers speak: strict Base64
// readers (a made picture, a JWT segment), the authorize address's percent
// encoding, the token form body, the callback's query and the page's HTML.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::chatgpt {

// Standard Base64 (A–Z a–z 0–9 "+" "/") whose last group keeps its "="
// padding; nothing for any other character, a missing "=" or a group cut short.
std::optional<std::string> decode_base64_padded(std::string_view text);

// Unpadded Base64url (A–Z a–z 0–9 "-" "_"); nothing for any other character
// ("=" included) or a length that no byte count gives.
std::optional<std::string> decode_base64url(std::string_view text);

// Every byte but A–Z a–z 0–9 "-" "." "_" "~" as "%" and two upper-case hex
// digits; a blank is "%20".
std::string percent_encode(std::string_view text);

// Pairs as "k=v&k2=v2", keys and values percent-encoded as above: the query
// of a sign-in page's address.
std::string percent_encode_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// Pairs joined as an HTML form sends them: "k=v&k2=v2", a blank as "+",
// "*-._" and letters and digits kept, every other byte "%XX".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// A query as a browser sends it, form-decoded ("+" a blank, "%XX" a byte, an
// escape that isn't one kept as it stands), invalid UTF-8 replaced; a key
// given twice keeps its last value.
std::map<std::string, std::string> decode_query_lossy(std::string_view query);

// The five characters that markup gives meaning to, as character references.
std::string html_escape(std::string_view text);

}  // namespace orvel::chatgpt
