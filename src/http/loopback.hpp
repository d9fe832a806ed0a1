#pragma once
// Replays one HTTP request on this PC's own server over 127.0.0.1 and hands
// the answer on exactly as the server wrote it: one piece per chunk it sent,
// never merged with the next nor split, so a stream of server-sent events
// arrives event by event. Beast lives only in loopback_beast.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/headers.hpp"
#include "http/own_connections.hpp"

namespace orvel::http {

// Lets one task stop another's work at any point, from any thread.
class StopSwitch {
public:
    // Idempotent; runs the registered action once.
    void stop();
    bool stopped() const;
    // Runs `action` when `stop` is called, or at once when it already was.
    // A new action replaces the previous one.
    void on_stop(std::function<void()> action);

private:
    mutable std::mutex m_lock;
    bool m_stopped = false;
    std::function<void()> m_action;
};

struct LoopbackRequest {
    std::uint16_t port = 0;
    std::string method = "GET";  // sent as given, letter case included
    std::string target = "/";    // path and query
    Headers headers;
    std::string body;  // sent with a Content-Length only when not empty
    // Where the connection's own end is registered while it is open, so the
    // server counts it against no address's share; none registers nothing.
    std::shared_ptr<OwnConnections> own;
};

struct LoopbackHead {
    int status = 0;
    Headers headers;
};

// Sends `request` to 127.0.0.1:port without a time limit and passes the
// answer on as it comes: `on_head` once, then `on_piece` for each non-empty
// piece of the body (a chunk of a chunked body, else what each read gives).
// Fails only when no answer head came (with the reason's text); a body that
// breaks off simply ends. `stop` drops the connection at any point, after
// which nothing more is passed on.
Task<Result<void>> call_loopback(LoopbackRequest request,
                                 std::function<void(LoopbackHead)> on_head,
                                 std::function<void(std::string)> on_piece,
                                 std::shared_ptr<StopSwitch> stop);

}  // namespace orvel::http
