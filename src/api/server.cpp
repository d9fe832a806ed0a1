/*
 * Replaces the running local API server with a new one. A restart reads the port, hands a fresh
 * stop to the shared ServerControl and spawns a task, which pauses if it takes over from another
 * server, binds with retries, ties its listener to the stop and serves. The task and the closure
 * in the control share one ServerStop, which works whichever comes first, the signal or the
 * listener.
 */
#include "api/server.hpp"

#include <fmt/format.h>

#include "http/server.hpp"
#include "api/guard.hpp"
#include "app/services.hpp"
#include "app/settings_store.hpp"

namespace orvel {

namespace {

// The stop the state's ServerControl holds: fires when called, and when the last
// copy of it is dropped, as a one-shot sender would.
struct ShutdownSender {
    explicit ShutdownSender(std::shared_ptr<ServerStop> s) : stop(std::move(s)) {}
    // A destroyed copy would fire the stop early, so copies of the closure share one sender
    // through a shared_ptr instead.
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender() { stop->fire(); }

    std::shared_ptr<ServerStop> stop;
};

// Gives null once the last attempt fails, with the reason in the status and the log. The 20
// attempts have 19 pauses of 500 ms between them, so the port has about 9.5 seconds to come free.
Task<std::shared_ptr<http::Listener>> bind_with_retries(ServerDeps deps, std::uint16_t port, std::string address) {
    auto ex = co_await asio::this_coro::executor;
    for (int attempt = 1;; ++attempt) {
        auto bound = http::Listener::bind(ex, address, port, {}, deps.own_connections);
        if (bound) co_return *bound;
        if (attempt == k_bind_attempts) {
            deps.server->set_status(fmt::format("Couldn't use port {}: {}", port, bound.error()));
            deps.guard.log->add("err", fmt::format("Couldn't start on port {}: {}", port, bound.error()));
            co_return nullptr;
        }
        if (attempt == 1) deps.server->set_status(fmt::format("Waiting for port {}…", port));
        co_await deps.guard.clock->wait_ms(k_bind_pause_ms);
    }
}

}  // namespace

// Can run twice, by the closure's call and again by the sender's destructor, so the listener must
// bear a second stop. That stop is called after m_lock is released.
void ServerStop::fire() {
    std::shared_ptr<http::Listener> listener;
    {
        std::lock_guard lock(m_lock);
        m_fired = true;
        listener = m_listener.lock();
    }
    if (listener) listener->stop();
}

bool ServerStop::fired() const {
    std::lock_guard lock(m_lock);
    return m_fired;
}

void ServerStop::attach(const std::shared_ptr<http::Listener>& listener) {
    {
        // Storing the listener and reading the flag under one lock leaves no gap: an earlier fire
        // is seen here, a later one finds the listener.
        std::lock_guard lock(m_lock);
        m_listener = listener;
        if (!m_fired) return;
    }
    listener->stop();
}

void restart_server(asio::any_io_executor ex, ServerDeps deps, std::vector<http::Route> routes, std::string address) {
    std::uint16_t port = deps.guard.settings->snapshot().port;
    auto stop = std::make_shared<ServerStop>();
    auto sender = std::make_shared<ShutdownSender>(stop);
    bool restarting = deps.server->take_over(fmt::format("Starting on port {}…", port),
                                             [sender] { sender->stop->fire(); });
    // Must come before deps is moved below. run_server takes its arguments by value, so they live
    // on in the coroutine after this function returns.
    auto router = make_server_router(deps.guard, std::move(routes));
    spawn_task(ex, run_server(port, std::move(deps), std::move(stop), restarting, std::move(address), std::move(router)),
               "local API server");
}

Task<void> run_server(std::uint16_t port, ServerDeps deps, std::shared_ptr<ServerStop> stop, bool restarting,
                      std::string address, std::shared_ptr<const http::Router> router) {
    if (restarting) co_await deps.guard.clock->wait_ms(k_restart_pause_ms);
    auto listener = co_await bind_with_retries(deps, port, address);
    if (!listener) co_return;
    deps.server->set_status(fmt::format("Listening on port {}", port));
    deps.guard.log->info(fmt::format("Ready for the phone on port {}", port));
    // A stop fired during the pause or the bind attempts takes effect here, before serving begins.
    stop->attach(listener);
    auto served = co_await listener->serve(router);
    // A server stopped by its signal leaves the status to the newer one.
    if (!served) deps.server->set_status(fmt::format("Stopped: {}", served.error()));
}

std::shared_ptr<const http::Router> make_server_router(GuardDeps deps, std::vector<http::Route> routes) {
    auto on_error = [log = deps.log](std::string reason) {
        return error_response(*log, 500, fmt::format("Orvel Desktop couldn't answer that: {}", reason));
    };
    auto access_check = [deps](const http::Request& request, const http::Access& access) {
        return check_caller(deps, request, access);
    };
    // A body past its caller's limits gets the API's own error form, so the
    // phone shows why; like the server's other refusals it isn't logged.
    auto limit_answer = [](int status, std::string text) { return error_body(status, text); };
    return std::make_shared<http::Router>(std::move(routes), std::move(on_error), std::move(access_check),
                                          std::move(limit_answer));
}

Task<http::Reply> get_root(http::Request) { co_return http::text_response(200, std::string(k_greeting)); }

}  // namespace orvel
