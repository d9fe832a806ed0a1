// Query decoding of the routes that read the query: a query is refused with
// a reason, or gives keys and values in valid UTF-8 that, encoded again,
// decode to the same map.

#include <map>
#include <string>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace orvel;

fuzz::Routed ask(std::string query) {
    http::Request request;
    request.method = "GET";
    request.path = "/query";
    request.query = std::move(query);
    return fuzz::through_route(http::k_query, std::move(request));
}

// Every byte but the unreserved ones percent-encoded, as a careful client writes it.
std::string encoded(const std::map<std::string, std::string>& values) {
    std::string query;
    for (const auto& [key, value] : values) {
        if (!query.empty()) query += '&';
        query += boost::urls::encode(key, boost::urls::unreserved_chars);
        query += '=';
        query += boost::urls::encode(value, boost::urls::unreserved_chars);
    }
    return query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Routed routed = ask(std::string(fuzz::text_of(data, size)));
    const http::Response& response = routed.response;
    if (response.status == 400) {
        fuzz::expect(response.body.starts_with("Failed to deserialize query string: "),
                     "a refused query is answered with the decoder's reason");
        return 0;
    }
    fuzz::expect(routed.handled.has_value(), "a query is either refused or handed to the handler");
    const auto decoded = std::move(routed.handled->query_values);
    for (const auto& [key, value] : decoded)
        fuzz::expect(is_valid_utf8(key) && is_valid_utf8(value), "decoded keys and values are valid UTF-8");
    auto again = fuzz::strict_query(encoded(decoded));
    fuzz::expect(again.has_value(), "the encoded map is taken");
    fuzz::expect(*again == decoded, "the encoded map decodes to the same keys and values");
    return 0;
}
