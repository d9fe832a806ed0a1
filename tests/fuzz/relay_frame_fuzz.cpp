// The reader of the frames the relay sends, read as the bridge reads a text
// message. A request frame's method is a token, its body is taken only in the
// form our encoder writes, and its path leads to our own server or nowhere;
// the frames we answer with carry its id and pieces back intact.

#include <string>

#include <boost/url/parse.hpp>

#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "fuzz_support.hpp"
#include "http/headers.hpp"
#include "links/bridge.hpp"

namespace {

using namespace orvel;
using json = nlohmann::json;

constexpr std::uint16_t k_port = 8787;

void check_target(const std::string& path) {
    auto target = local_target(k_port, path);
    if (!target) return;
    fuzz::expect(target->starts_with('/'), "the target is a path");
    const std::string address = "http://127.0.0.1:" + std::to_string(k_port) + *target;
    auto url = boost::urls::parse_uri(address);  // a view of `address`
    fuzz::expect(url.has_value(), "the target makes an address");
    fuzz::expect(!url->has_userinfo() && url->host() == "127.0.0.1" && url->port_number() == k_port,
                 "the address names our own server");
    fuzz::expect(url->encoded_target() == *target, "the address asks for the target as it stands");
}

void check_answer_frames(const std::string& id, std::string_view piece) {
    json data = json::parse(data_frame(id, piece));
    fuzz::expect(data["id"] == id, "a data frame carries the request's id");
    json as_request = {{"t", "req"}, {"body", data["chunk"]}};
    fuzz::expect(read_relay_request(as_request).body == piece, "a piece comes back as it was sent");
    fuzz::expect(json::parse(head_frame(id, 200, "text/plain"))["id"] == id, "a head frame carries the id");
    fuzz::expect(json::parse(end_frame(id))["id"] == id, "an end frame carries the id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return 0;

    RelayRequest request = read_relay_request(frame);
    fuzz::expect(http::valid_token(request.method), "the method is a token");
    if (!request.body.empty())
        fuzz::expect(base64_encode(request.body) == json_text_or(frame, "body"),
                     "a body is taken only as our encoder writes it");
    check_target(request.path);
    check_answer_frames(request.id, text);
    return 0;
}
