#pragma once
// The local API server: its start and restart, the route table and the
// greeting. Its status text and stop are held by the ServerControl of its Deps.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "http/api.hpp"
#include "api/deps.hpp"

namespace orvel {

namespace http { class Listener; }

// Every IPv4 address of the PC.
inline constexpr std::string_view k_listen_address = "0.0.0.0";
inline constexpr int k_bind_attempts = 20;
inline constexpr std::int64_t k_bind_pause_ms = 500;
// Lets a server that was just told to stop close its listening socket.
inline constexpr std::int64_t k_restart_pause_ms = 400;

inline constexpr std::string_view k_greeting =
    "Orvel Desktop is running. Point the Orvel app at this address (ending in /v1).";

// The stop signal of one server task. Fired once, by a restart or when the
// state lets go of it; a server that binds after it fired stops at once.
class ServerStop {
public:
    void fire();
    bool fired() const;
    // Stops `listener` now if the signal has fired, else when it does.
    void attach(const std::shared_ptr<http::Listener>& listener);

private:
    mutable std::mutex m_lock;
    bool m_fired = false;
    std::weak_ptr<http::Listener> m_listener;
};

// Starts a server on the `port` setting and stops the one that runs, if any.
// Never fails: a server that can't start says so in its status and the log.
// `routes` is the route table (server_routes in api/routes.hpp); `address`
// is for tests, which listen on loopback only.
void restart_server(asio::any_io_executor ex, ServerDeps deps, std::vector<http::Route> routes,
                    std::string address = std::string(k_listen_address));

// The server task: binds (up to 20 attempts), serves until `stop` fires and
// the open requests are done, or gives up.
Task<void> run_server(std::uint16_t port, ServerDeps deps, std::shared_ptr<ServerStop> stop, bool restarting,
                      std::string address, std::shared_ptr<const http::Router> router);

// A router over `routes` whose handlers' escaped exceptions become a logged
// 500 error answer.
std::shared_ptr<const http::Router> make_server_router(GuardDeps deps, std::vector<http::Route> routes);

// GET / and GET /v1: the greeting, to anyone.
Task<http::Reply> get_root(http::Request request);

}  // namespace orvel
