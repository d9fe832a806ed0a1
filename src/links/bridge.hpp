#pragma once
// The relay bridge: one long-running task keeps a websocket to the maker's
// relay, and every request the relay forwards is replayed on our own local
// API over 127.0.0.1 with its answer streamed back as frames.
//
// Exactly one bridge task is current: `restart_bridge` starts a new one with a
// new generation, and older tasks notice within about a second and end
// without touching the status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/loopback.hpp"
#include "app/settings.hpp"
#include "links/deps.hpp"

namespace orvel {

// The bridge's status while its address is a placeholder under the reserved
// ".invalid" names: the task ends without trying to connect.
inline constexpr std::string_view k_bridge_not_set_up = "Not set up";

// The websocket address for the current settings: `bridge_url` trimmed,
// without trailing "/", http(s) turned into ws(s), then "/desktop?id=" and
// the PC id, and "&also=" with the former ids when there are any.
std::string bridge_connection_address(const Settings& settings);

// The top-level "id" and "t" (when they are texts) that the start of a frame
// gives before it breaks off: a message too big to read whole still names its
// request when the relay wrote the id before the body.
struct FrameStart {
    std::optional<std::string> id;
    std::optional<std::string> kind;
};
FrameStart read_frame_start(std::string_view start);

// What a text message from the relay asks of the bridge: to stop, since
// another copy of the program took over; to cancel the request `id`; or to
// serve the request `frame`. Anything else (not JSON, no text "t", another
// kind) is ignored.
struct RelayFrame {
    enum class Kind { ignored, replaced, cancel, request } kind = Kind::ignored;
    std::string id;        // the frame's "id" when it is text, else empty
    nlohmann::json frame;  // the whole frame, for a request
};
RelayFrame read_relay_frame(const std::string& text);

// The bridge task body: connects, serves, reconnects with back-off; ends when
// the bridge is off or the generation has moved on.
Task<void> bridge_loop(BridgeDeps deps, std::uint64_t generation);

// Starts a new bridge task on `ex` with the next generation; waits for
// nothing and never fails.
void restart_bridge(BridgeDeps deps, asio::any_io_executor ex);

// ---- Relayed requests ---------------------------------------------------

// The sending end of a connection's outgoing queue. Frames sent after the
// connection's writer has gone are dropped.
class FrameSender {
public:
    virtual ~FrameSender() = default;
    virtual void send(std::string frame) = 0;
};

// A "req" frame with its defaults applied.
struct RelayRequest {
    std::string id;
    std::string path = "/";
    std::string method = "GET";
    std::string body;  // decoded
    std::string client = "phone";
    std::string authorization;
    std::string content_type = "application/json";
    std::string device;
    std::string device_name;
};

RelayRequest read_relay_request(const nlohmann::json& frame);

// The target on our own server at `port` for a relayed path; a failure when
// the path would turn the address into another host, port or user.
Result<std::string> local_target(std::uint16_t port, const std::string& path);

// Frames to the relay: compact JSON, keys in alphabetical order.
std::string head_frame(const std::string& id, int status, const std::string& content_type);
std::string data_frame(const std::string& id, std::string_view piece);
std::string end_frame(const std::string& id);
std::string err_frame(const std::string& id, const std::string& reason);

// The content type handed back: the answer's own when it is made only of
// visible ASCII and tabs, else "application/json".
std::string relayed_content_type(const http::LoopbackHead& head);

// Replays one "req" frame on the local API and queues its answer frames.
// After `stop` it queues nothing more.
Task<void> relay_request(BridgeDeps deps, std::shared_ptr<FrameSender> out,
                         nlohmann::json frame, std::shared_ptr<http::StopSwitch> stop);

}  // namespace orvel
