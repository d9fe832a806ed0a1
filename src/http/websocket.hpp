#pragma once
// A websocket client without Beast in sight: connect to ws:// or wss://, read
// and write text messages, close. Beast lives only in websocket_beast.cpp.
//
// Pings from the peer are answered with pongs by the connection itself unless
// the caller takes them over with `WsOptions::on_ping` (to answer them in turn
// with what it writes); the caller learns about every frame that arrives
// (control frames included) through `WsOptions::on_frame`, which is what a
// silence limit needs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/headers.hpp"

namespace orvel::http {

// Where a websocket lives, as taken apart from its URL.
struct WsAddress {
    bool secure = false;  // "wss"
    std::string host;     // IPv6 literals without brackets; may be empty
    std::uint16_t port = 0;
    std::string target;   // path and query, at least "/"
};

// Takes apart a ws:// or wss:// URL. The port defaults to 443 for wss and 80
// for ws. A URL without a host is not refused here: callers word that case
// themselves. Fails with the URL parser's text.
Result<WsAddress> parse_ws_address(std::string_view url);

struct WsOptions {
    // Extra headers of the upgrade request, in order.
    Headers headers;
    // Time limits of the steps of a connection.
    std::chrono::milliseconds lookup_limit{10'000};
    std::chrono::milliseconds address_limit{6'000};     // one TCP connect try
    std::chrono::milliseconds handshake_limit{20'000};  // TLS and upgrade together
    // How long `close` may take to send its close frame; the peer's answer is
    // not waited for, and a connection that gets none is dropped after this.
    std::chrono::milliseconds close_limit{5'000};
    // Once connected, how long the peer may stay silent: at half of it a
    // ping goes out, and a peer that answers nothing by the end is dropped
    // (the read fails with "timed out"). Zero: no limit.
    std::chrono::milliseconds idle_limit{0};
    // The largest message read whole; a longer one reads as `too_big`.
    std::uint64_t message_limit = 16 * 1024 * 1024;
    // One more trusted root (PEM) besides the system's. Only tests set it,
    // to trust a certificate made on the fly for a loopback server.
    std::string extra_root_pem;
    // Called on the connection's own strand for every frame that arrives,
    // data or control. Must be quick and must not call into the socket.
    std::function<void()> on_frame;
    // When set, pings are handed here (on the connection's strand, after
    // `on_frame`) with their payload and not answered by the connection: the
    // caller answers with `write_pong`, so the pong leaves in turn with the
    // messages it queued before. Must be quick and must not call into the socket.
    std::function<void(std::string payload)> on_ping;
};

// Why a connection attempt failed. `status` is the HTTP status of the upgrade
// answer when the server answered but refused to switch protocols, else 0.
struct WsConnectFailure {
    std::string text;
    unsigned status = 0;
};

enum class WsKind { text, binary, too_big, closed };

// How much of a message over the limit is kept: enough for what a sender
// puts before the bulk of it.
inline constexpr std::size_t k_ws_kept_start = 64 * 1024;

// One message read; `closed` means the peer ended the connection cleanly (a
// close frame or the end of the stream), and `data` is then empty. A message
// over `WsOptions::message_limit` is read to its end and dropped as it comes,
// holding no more than the limit; it reads as `too_big` with its first
// `k_ws_kept_start` bytes in `data`, and the connection goes on.
struct WsMessage {
    WsKind kind = WsKind::closed;
    std::string data;
};

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // The next message. At most one read at a time; it may run alongside one
    // write or close. A failure carries the error's text.
    virtual Task<Result<WsMessage>> read() = 0;
    // Sends one text message. At most one write, pong or close at a time.
    virtual Task<Result<void>> write_text(std::string text) = 0;
    // Answers a ping taken over through `WsOptions::on_ping` (payload of at
    // most 125 bytes, as a ping's is).
    virtual Task<Result<void>> write_pong(std::string payload) = 0;
    // Sends a close frame without a code and comes back once it has left
    // (bounded by `close_limit`), without waiting for the peer's answer; the
    // connection then ends by itself within `close_limit`, or at `abort`.
    // Never fails.
    virtual Task<void> close() = 0;
    // Drops the connection at once from any thread; pending operations fail.
    virtual void abort() = 0;
};

using WsConnectResult = tl::expected<std::shared_ptr<WebSocket>, WsConnectFailure>;

// Connects: looks the host up (bounded), tries its addresses with IPv4 before
// IPv6 (each bounded), then runs TLS for wss (system roots, host name checked)
// and the upgrade, both within the handshake limit. Failure texts of its own:
// "couldn't look up {host}: timed out", "couldn't look up {host}: {error}",
// "no address for {host}", "timed out", and before any connection "bad header
// {name}" and "header {name} is too long"; other texts come from the failing layer.
Task<WsConnectResult> ws_connect(WsAddress address, WsOptions options);

}  // namespace orvel::http
