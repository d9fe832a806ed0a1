// The JSON body reader in front of every route that takes one: a body is
// either refused with the parser's reason, or reaches the handler as a value
// that the writer turns into text the reader takes back unchanged.

#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvel;
    http::Request request;
    request.method = "POST";
    request.path = "/body";
    request.headers.set("content-type", "application/json");
    request.body = fuzz::text_of(data, size);
    fuzz::Routed routed = fuzz::through_route(http::k_json_body, std::move(request));
    const http::Response& response = routed.response;

    if (response.status == 400) {
        fuzz::expect(response.body.starts_with("Failed to parse the request body as JSON: "),
                     "a refused body is answered with the parser's reason");
        fuzz::expect(!http::parse_json_text(fuzz::text_of(data, size)), "the body is refused by the reader too");
        return 0;
    }
    fuzz::expect(routed.handled.has_value(), "a body is either refused or handed to the handler");
    const nlohmann::json& seen = routed.handled->json;
    // The writer throws on invalid UTF-8: a value from the reader never holds any.
    std::string written = seen.dump();
    auto again = http::parse_json_text(written);
    fuzz::expect(again.has_value(), "the written value reads back");
    fuzz::expect(*again == seen, "the written value reads back unchanged");
    return 0;
}
