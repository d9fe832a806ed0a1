// The JSON body reader in front of every route that takes one: a body is
// either refused with the parser's reason, or reaches the handler as a value
// that the writer turns into text the reader takes back unchanged.

#include <string_view>

#include "fuzz_support.hpp"

namespace {

using namespace orvel;

nlohmann::json g_seen;

Task<http::Reply> keep_body(http::Request request) {
    g_seen = std::move(request.json);
    co_return http::empty_response(204);
}

const http::Router& router() {
    static const http::Router table({{"POST", "/body", keep_body, http::k_json_body}}, fuzz::no_error_expected);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::Request request;
    request.method = "POST";
    request.path = "/body";
    request.headers.set("content-type", "application/json");
    request.body = fuzz::text_of(data, size);
    http::Response response = fuzz::response_of(fuzz::answer(router(), std::move(request)));

    if (response.status == 400) {
        fuzz::expect(response.body.starts_with("Failed to parse the request body as JSON: "),
                     "a refused body is answered with the parser's reason");
        fuzz::expect(!http::parse_json_text(fuzz::text_of(data, size)), "the body is refused by the reader too");
        return 0;
    }
    fuzz::expect(response.status == 204, "a body is either refused or handed to the handler");
    // The writer throws on invalid UTF-8: a value from the reader never holds any.
    std::string written = g_seen.dump();
    auto again = http::parse_json_text(written);
    fuzz::expect(again.has_value(), "the written value reads back");
    fuzz::expect(*again == g_seen, "the written value reads back unchanged");
    return 0;
}
