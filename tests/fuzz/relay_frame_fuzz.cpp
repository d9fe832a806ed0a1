// The reader of the frames the relay sends, read as the bridge reads a text
// message. The dispatch takes only a text "t" it knows, and the reader of a
// frame's start (for a message too big to read whole) reads the same id and
// kind from a whole frame. A request frame's method is a token, its body is
// taken only in the form our encoder writes, and its path leads to our own
// server or nowhere; the frames we answer with carry its id and pieces back
// intact.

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

void check_dispatch(const std::string& text, const json& frame) {
    const RelayFrame read = read_relay_frame(text);
    auto kind = frame.find("t");
    const std::string t = kind != frame.end() && kind->is_string() ? kind->get<std::string>() : "";
    const RelayFrame::Kind expected = t == "req"        ? RelayFrame::Kind::request
                                      : t == "cancel"   ? RelayFrame::Kind::cancel
                                      : t == "replaced" ? RelayFrame::Kind::replaced
                                                        : RelayFrame::Kind::ignored;
    fuzz::expect(read.kind == expected, "the dispatch follows the frame's text \"t\"");
    if (read.kind == RelayFrame::Kind::ignored) return;
    fuzz::expect(read.id == json_text_or(frame, "id"), "the dispatch reads the frame's id");
    if (read.kind == RelayFrame::Kind::request) fuzz::expect(read.frame == frame, "a request keeps its whole frame");

    // The start of a frame names the same request as the whole of it.
    const FrameStart start = read_frame_start(text);
    fuzz::expect(start.kind == t, "the start of a frame gives the same kind");
    auto id = frame.find("id");
    const std::optional<std::string> whole_id =
        id != frame.end() && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
    fuzz::expect(start.id == whole_id, "the start of a frame gives the same id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    json frame = json::parse(text, nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) {
        fuzz::expect(read_relay_frame(std::string(text)).kind == RelayFrame::Kind::ignored,
                     "a message that is no object is ignored");
        return 0;
    }
    check_dispatch(std::string(text), frame);

    RelayRequest request = read_relay_request(frame);
    fuzz::expect(http::valid_token(request.method), "the method is a token");
    if (!request.body.empty())
        fuzz::expect(base64_encode(request.body) == json_text_or(frame, "body"),
                     "a body is taken only as our encoder writes it");
    check_target(request.path);
    check_answer_frames(request.id, text);
    return 0;
}
