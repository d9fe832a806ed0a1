// The quick JSON reader against nlohmann's own: whatever the quick one takes,
// the usual reader takes too, as the same document with the same number
// types, within the same limits; the skimmed document is the whole one with
// its array cut to the item asked for, and a string looked up without a
// document is the one the document holds there. The quick reader may leave
// any text to the usual one, but never read it otherwise.

#include <cstddef>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "http/json_quick.hpp"

namespace {

using namespace orvel;
using json = nlohmann::json;

// The whole document as the skim should leave it: the top-level array cut to
// its last object item whose member is the text asked for.
json skimmed(json whole, const http::JsonSkim& skim) {
    if (!whole.is_object()) return whole;
    auto array = whole.find(std::string(skim.array));
    if (array == whole.end() || !array->is_array()) return whole;
    json kept = json::array();
    for (const auto& item : *array) {
        if (!item.is_object()) continue;
        auto member = item.find(std::string(skim.member));
        if (member != item.end() && member->is_string() && *member == std::string(skim.value)) kept = json::array({item});
    }
    *array = std::move(kept);
    return whole;
}

// What the document holds at messages-style steps: a string, or nothing.
std::optional<std::string> string_at(const json& whole) {
    const json* at = &whole;
    if (!at->is_object() || !at->contains("choices")) return std::nullopt;
    at = &(*at)["choices"];
    if (!at->is_array() || at->empty()) return std::nullopt;
    at = &(*at)[0];
    if (!at->is_object() || !at->contains("delta")) return std::nullopt;
    at = &(*at)["delta"];
    if (!at->is_object() || !at->contains("content")) return std::nullopt;
    at = &(*at)["content"];
    if (!at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limits, so that small ones are met often.
    const std::size_t item_limit = data[0] < 128 ? std::numeric_limits<std::size_t>::max() : data[0] - 120u;
    const std::size_t depth_limit = data[0] % 2 == 0 ? http::k_json_depth_limit : 1 + data[0] % 8;
    const std::string_view text = fuzz::text_of(data + 1, size - 1);

    const json strict = json::parse(text, nullptr, false);
    fuzz::CountingReader counted;
    const bool counted_all = counted.read(text);

    if (auto quick = http::read_json_quickly(text, item_limit, depth_limit)) {
        fuzz::expect(text.find('\0') == std::string_view::npos, "a text with a NUL byte is never read quickly");
        fuzz::expect(!strict.is_discarded() && counted_all, "the usual reader takes what the quick one took");
        fuzz::expect(counted.items <= item_limit, "the quick reader keeps the limit on values");
        fuzz::expect(counted.deepest <= depth_limit, "the quick reader keeps the limit on nesting");
        fuzz::expect(fuzz::same_document(*quick, strict), "both readers make the same document");
    }

    const http::JsonSkim skim{"messages", "role", "user"};
    if (auto quick = http::read_json_quickly(text, item_limit, depth_limit, skim)) {
        fuzz::expect(!strict.is_discarded() && counted_all, "the usual reader takes what the skim took");
        fuzz::expect(counted.items <= item_limit && counted.deepest <= depth_limit,
                     "the skim counts every value of the text");
        fuzz::expect(fuzz::same_document(*quick, skimmed(strict, skim)), "the skim keeps the item asked for");
    }

    auto found = http::json_string_quickly(text, {"choices", std::size_t{0}, "delta", "content"}, depth_limit);
    if (found.decided) {
        fuzz::expect(!strict.is_discarded() && counted.deepest <= depth_limit,
                     "a string is looked up only in a text the usual reader takes");
        fuzz::expect(found.text == string_at(strict), "the string looked up is the one the document holds");
    } else {
        fuzz::expect(!found.text, "an undecided look-up finds nothing");
    }
    return 0;
}
