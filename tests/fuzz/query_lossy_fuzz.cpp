// The lossy query decoder that reads what a browser brings back to a sign-in,
// against the strict one of the routes: every query the strict decoder takes
// decodes the same with the lossy one, and whatever the lossy one gives is
// valid UTF-8 with a key given twice keeping its last value.

#include <map>
#include <string>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    const std::string_view query = fuzz::text_of(data, size);
    const auto lossy = decode_query_lossy(query);
    for (const auto& [key, value] : lossy)
        fuzz::expect(is_valid_utf8(key) && is_valid_utf8(value), "decoded keys and values are valid UTF-8");
    if (auto strict = fuzz::strict_query(std::string(query)))
        fuzz::expect(lossy == *strict, "a query the strict decoder takes decodes the same lossily");
    // The last of a repeated key wins: the query read again with one more
    // pair for a key has that pair's value.
    if (!lossy.empty()) {
        const std::string key = lossy.begin()->first;
        const auto again = decode_query_lossy(std::string(query) + "&" + percent_encode(key) + "=last");
        fuzz::expect(again.at(key) == "last", "a key given twice keeps its last value");
    }
    return 0;
}
