#pragma once
// Text encodings the program reads and writes: Base64 in its three forms,
// percent and form encoding for addresses and bodies, a browser's query and
// HTML escaping for the small pages we serve.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// Standard Base64 (A–Z a–z 0–9 "+" "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" "_") without padding (sign-in verifiers and states).
std::string base64url_encode(std::string_view bytes);

// What a Base64 reader takes.
enum class Base64Form {
    // Either alphabet, even mixed; any "=" at the end is dropped first. For
    // what peers send, which may or may not pad.
    lenient,
    // Standard alphabet whose last group keeps its "=" padding: nothing for
    // any other character, a missing "=" or a group cut short.
    padded,
    // Unpadded URL-safe alphabet: nothing for any other character ("="
    // included).
    url,
};

// The bytes of `text`, or nothing when `form` refuses it or no byte count
// gives its length.
std::optional<std::string> base64_decode(std::string_view text, Base64Form form = Base64Form::lenient);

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

}  // namespace orvel
