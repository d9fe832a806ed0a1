#pragma once
// A bound HTTP listener that serves a Router. The protocol work lives in
// server_session.cpp and server_listener.cpp; nothing else sees it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "http/own_connections.hpp"

namespace orvel::http {

// What one client may take of the server: time for each step of a request,
// connections and memory. The local API listens on the whole network, so
// anything before the access check may come from a stranger. The times are
// the usual ones of web servers on the open internet; tests shorten them.
struct ServerLimits {
    using Duration = std::chrono::milliseconds;
    // The head of a request: from a new connection, or from the first byte of
    // a later request on a kept-alive one, until the head has ended.
    Duration head = std::chrono::seconds(60);
    // Between two pieces of a request body that is arriving.
    Duration body_stall = std::chrono::seconds(60);
    // A whole body must keep up with a low rate, whatever its length: the
    // client's time for it is `body_grace` plus the bytes it has sent at
    // `body_min_rate` bytes a second, and it ends the connection when it
    // falls behind. Only time spent waiting on the client counts, so a
    // handler that reads a streamed body slowly costs the sender nothing.
    Duration body_grace = std::chrono::seconds(10);
    std::size_t body_min_rate = 1024;
    // A kept-alive connection waiting for its next request.
    Duration idle = std::chrono::seconds(75);
    // Between two pieces of an answer going out: a client that stops reading
    // is dropped. A stream that is quiet for an hour is never cut by it.
    Duration send_stall = std::chrono::seconds(60);
    // Connections open at once from one address; more are closed as they
    // arrive, so one host can't take every connection the process may open.
    // The program's own connections (see OwnConnections) don't count.
    std::size_t connections_per_peer = 128;
    // Bytes of large request bodies (over `k_small_body`) of callers that the
    // route's access check let in, held at once over all connections, and
    // from one address: a new large body past either is answered 503 at once
    // rather than kept waiting, since waiting bodies would each hold part of
    // the budget while they wait for the rest and could stall one another
    // for good. The program's own connections count as one address.
    std::size_t body_budget = std::size_t{128} * 1024 * 1024;
    std::size_t body_budget_per_peer = std::size_t{96} * 1024 * 1024;
    // The same for their small bodies, apart, so that many slow ones (one
    // phone's, or a leaked code's) can't hold memory without end nor keep the
    // large ones out. Each address may hold one small body past it, so that
    // the phone's next request goes through whatever others hold.
    std::size_t small_body_budget = std::size_t{32} * 1024 * 1024;
    std::size_t small_body_per_peer = std::size_t{8} * 1024 * 1024;
    // The same for the bodies of routes open to anyone, every byte counted:
    // strangers can't take what the phone's uploads need. A longer body than
    // one address's share is refused as too long.
    std::size_t open_body_budget = std::size_t{8} * 1024 * 1024;
    std::size_t open_body_per_peer = std::size_t{1} * 1024 * 1024;
};

// A body up to this size of a caller that the access check let in is small:
// it takes from the budget of small bodies (see `small_body_budget`).
inline constexpr std::size_t k_small_body = 1024 * 1024;
// The longest body read (and dropped) for a route that doesn't read it; a
// longer one ends the connection after the answer.
inline constexpr std::size_t k_unread_body_limit = 64 * 1024;

// How a listener takes a connection that waits (see
// platform::accept_kept_from_children, the system's, which serves unless a
// test hands in one that fails as a network can).
using AcceptFunction = int (*)(int listener, void* address, std::size_t& length, int& error);

class Listener {
public:
    // Binds `address`:`port` (port 0 picks a free one) with SO_REUSEADDR, so a
    // restart can take the port of a server that has just stopped. Fails with
    // the system's reason. A connection from one of `own`'s ends counts
    // against no address's share; it gets every other limit.
    static Result<std::shared_ptr<Listener>> bind(asio::any_io_executor ex, const std::string& address,
                                                  std::uint16_t port, ServerLimits limits = {},
                                                  std::shared_ptr<const OwnConnections> own = nullptr,
                                                  AcceptFunction accept = nullptr);

    virtual ~Listener() = default;

    // The port actually bound.
    virtual std::uint16_t port() const = 0;

    // Serves until `stop`, then waits for the requests in progress (streams
    // included) and ends. Fails only when accepting connections fails for
    // good: an error of one waiting connection, or of the network under it,
    // never ends it.
    virtual Task<Result<void>> serve(std::shared_ptr<const Router> router) = 0;

    // Stops accepting at once and closes idle connections; callable from any
    // thread, any number of times, before or during `serve`.
    virtual void stop() = 0;
};

}  // namespace orvel::http
