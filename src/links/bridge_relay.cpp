// Requests that arrive through the relay, replayed on our own local API.

#include "links/bridge.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "http/headers.hpp"
#include "app/settings_store.hpp"

namespace orvel {

namespace {

using json = nlohmann::json;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with its "=" padding, nothing looser: the relay's bodies
// are written that way, and anything else is taken as no body at all. The
// shared decoder is lenient, so the form is checked here first.
std::optional<std::string> decode_padded_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    const std::string_view digits = text.substr(0, text.size() - padding);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return base64_value(c) >= 0; }))
        return std::nullopt;
    // The bits the padding stands for must be zero, as an encoder writes them.
    if (padding > 0 && (base64_value(digits.back()) & (padding == 2 ? 0x0f : 0x03)) != 0) return std::nullopt;
    return base64_decode(text);
}

std::string frame_text(const json& frame) {
    return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Phones send paths as typed (a raw space, a name with accents, a "%" of its
// own); the local server decodes what it needs, so these bytes are written
// percent-encoded rather than refused. Nothing that shapes the address ("@",
// "/", ":", "?", "#") changes, so the host check below still holds.
std::string escape_loose_bytes(std::string_view path) {
    static constexpr std::string_view k_refused = "\\|^{}\"`<>";
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        const bool lone_percent = path[i] == '%' && !(i + 2 < path.size() && is_hex_digit(path[i + 1]) &&
                                                      is_hex_digit(path[i + 2]));
        if (byte <= 0x20 || byte >= 0x7f || k_refused.find(path[i]) != std::string_view::npos || lone_percent) {
            out += fmt::format("%{:02X}", byte);
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace

// The local address for the relayed path. The path is appended as given, but
// the result must still name our own server: a path such as "@host/" would
// otherwise turn the loopback address into a user name and send the phone's
// access code to another host.
Result<std::string> local_target(std::uint16_t port, const std::string& path) {
    const std::string address = fmt::format("http://127.0.0.1:{}{}", port, escape_loose_bytes(path));
    auto url = boost::urls::parse_uri(address);
    if (!url) return fail(url.error().message());
    if (url->has_userinfo() || url->host() != "127.0.0.1" || url->port_number() != port)
        return fail(fmt::format("{} is not a path on this PC", path));
    // An HTTP address without a path asks for the root, query or not.
    std::string target(url->encoded_target());
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    return target;
}

RelayRequest read_relay_request(const json& frame) {
    RelayRequest request;
    request.id = json_text_or(frame, "id", "");
    request.path = json_text_or(frame, "path", "/");
    request.method = json_text_or(frame, "method", "GET");
    if (!http::valid_token(request.method)) request.method = "GET";
    request.body = decode_padded_base64(json_text_or(frame, "body", "")).value_or("");
    request.client = json_text_or(frame, "client", "phone");
    // Read where they lie: the frame is parsed without a depth limit, and a
    // copy of a deeply nested value recurses once per level.
    static const json k_no_headers;
    const auto found = frame.is_object() ? frame.find("headers") : frame.end();
    const json& headers = found != frame.end() ? *found : k_no_headers;
    request.authorization = json_text_or(headers, "authorization", "");
    request.content_type = json_text_or(headers, "content-type", "application/json");
    request.device = json_text_or(headers, "x-orvel-device", "");
    request.device_name = json_text_or(headers, "x-orvel-device-name", "");
    return request;
}

std::string head_frame(const std::string& id, int status, const std::string& content_type) {
    return frame_text({{"t", "head"}, {"id", id}, {"status", status}, {"headers", {{"content-type", content_type}}}});
}

std::string data_frame(const std::string& id, std::string_view piece) {
    return frame_text({{"t", "data"}, {"id", id}, {"chunk", base64_encode(piece)}});
}

std::string end_frame(const std::string& id) { return frame_text({{"t", "end"}, {"id", id}}); }

std::string err_frame(const std::string& id, const std::string& reason) {
    return frame_text({{"t", "err"}, {"id", id}, {"message", "Orvel Desktop isn't answering: " + reason}});
}

std::string relayed_content_type(const http::LoopbackHead& head) {
    const auto value = head.headers.get("content-type");
    if (!value || !http::visible_ascii(*value)) return "application/json";
    return std::string(*value);
}

Task<void> relay_request(BridgeDeps deps, std::shared_ptr<FrameSender> out, json frame,
                         std::shared_ptr<http::StopSwitch> stop) {
    const RelayRequest relayed = read_relay_request(frame);
    const std::uint16_t port = deps.settings->snapshot().port;
    auto send = [out, stop](std::string text) {
        if (!stop->stopped()) out->send(std::move(text));
    };
    auto target = local_target(port, relayed.path);
    if (!target) {
        send(err_frame(relayed.id, target.error()));
        co_return;
    }
    http::LoopbackRequest request;
    request.port = port;
    request.method = relayed.method;
    request.target = *target;
    // Always all five, and always the bridge mark: it is what keeps a relayed
    // caller from counting as a program on this PC.
    request.headers = {{"authorization", relayed.authorization},
                       {"content-type", relayed.content_type},
                       {"x-orvel-bridge-client", relayed.client},
                       {"x-orvel-device", relayed.device},
                       {"x-orvel-device-name", relayed.device_name}};
    request.body = relayed.body;
    // Our own connection: a local program that holds 127.0.0.1's share of
    // the server must not cut the phone off.
    request.own = deps.own_connections;
    const std::string id = relayed.id;
    auto on_head = [send, id](http::LoopbackHead head) {
        send(head_frame(id, head.status, relayed_content_type(head)));
    };
    auto on_piece = [send, id](std::string piece) { send(data_frame(id, piece)); };
    auto answered = co_await http::call_loopback(std::move(request), on_head, on_piece, stop);
    if (!answered) {
        send(err_frame(id, answered.error()));
        co_return;
    }
    send(end_frame(id));
}

}  // namespace orvel
