#pragma once
// A bound HTTP listener that serves a Router. The protocol work lives in
// server_beast.cpp; nothing else sees it.

#include <cstdint>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"

namespace orvel::http {

class Listener {
public:
    // Binds `address`:`port` (port 0 picks a free one) with SO_REUSEADDR, so a
    // restart can take the port of a server that has just stopped. Fails with
    // the system's reason.
    static Result<std::shared_ptr<Listener>> bind(asio::any_io_executor ex, const std::string& address,
                                                  std::uint16_t port);

    virtual ~Listener() = default;

    // The port actually bound.
    virtual std::uint16_t port() const = 0;

    // Serves until `stop`, then waits for the requests in progress (streams
    // included) and ends. Fails only when accepting connections fails for good.
    virtual Task<Result<void>> serve(std::shared_ptr<const Router> router) = 0;

    // Stops accepting at once and closes idle connections; callable from any
    // thread, any number of times, before or during `serve`.
    virtual void stop() = 0;
};

}  // namespace orvel::http
