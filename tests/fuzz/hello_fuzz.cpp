// The Hello a PC sends when it links, as a stranger on the network may send
// it: the route's check (the JSON body reader, then the record's shape) and
// the strict reader the handler runs agree on every body, except that the
// strict reader alone sees a key of the record given twice and refuses it;
// and what both take is the same Hello.

#include <algorithm>
#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "json_support.hpp"
#include "links/peers.hpp"

namespace {

using namespace orvel;

// True when a key of the record stands twice at the top of the object.
bool repeats_a_field(const std::vector<std::string>& keys) {
    for (const char* field : {"name", "code", "port", "pc"})
        if (std::count(keys.begin(), keys.end(), field) > 1) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    http::Request request;
    request.method = "POST";
    request.path = "/v1/orvel/peer/ask";
    request.headers.set("content-type", "application/json");
    request.body = std::string(body);
    fuzz::Routed routed = fuzz::through_route(hello_body(), std::move(request));
    const http::Response& response = routed.response;
    auto hello = read_hello(body);

    if (!routed.handled) {
        fuzz::expect(response.status == 400 || response.status == 422, "a refused Hello gets 400 or 422");
        // A body past the route's count of values is one the strict reader may still take.
        if (response.body.find("more than") == std::string::npos)
            fuzz::expect(!hello, "what the route refuses the strict reader refuses too");
        return 0;
    }
    fuzz::CountingReader counted;
    fuzz::expect(counted.read(body), "a body the route took is one JSON document");
    if (repeats_a_field(counted.top_keys)) {
        fuzz::expect(!hello, "a field given twice is refused");
        fuzz::expect(hello.error().starts_with("duplicate field `"), "the refusal names the repeated field");
        return 0;
    }
    fuzz::expect(hello.has_value(), "the strict reader takes the Hello the route took");
    auto shaped = hello_from_json(routed.handled->json);
    fuzz::expect(shaped && *shaped == *hello, "both readers make the same Hello");
    return 0;
}
