#pragma once
// Test helpers around the HTTP server: a router served on 127.0.0.1 at a free
// port, and a raw client socket for byte-level checks. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/async.hpp"
#include "http/api.hpp"
#include "http/server.hpp"
#include "support/loopback_socket.hpp"

namespace orvel::testing {

// Serves `router` on 127.0.0.1 at a port the system picks, until destroyed.
class ServedRouter {
public:
    explicit ServedRouter(std::shared_ptr<const http::Router> router, unsigned threads = 2,
                          http::ServerLimits limits = {}, std::shared_ptr<const http::OwnConnections> own = nullptr,
                          http::AcceptFunction accept = nullptr)
        : m_runtime(threads) {
        auto bound = http::Listener::bind(m_runtime.executor(), "127.0.0.1", 0, limits, std::move(own), accept);
        if (!bound) throw std::runtime_error("bind failed: " + bound.error());
        m_listener = *bound;
        auto done = std::make_shared<std::promise<Result<void>>>();
        m_done = done->get_future();
        asio::co_spawn(m_runtime.executor(), m_listener->serve(std::move(router)),
                       [done](std::exception_ptr e, Result<void> r) {
                           if (e) r = fail("serve threw");
                           done->set_value(std::move(r));
                       });
    }
    ~ServedRouter() { stop_runtime(); }

    std::uint16_t port() const { return m_listener->port(); }
    asio::any_io_executor executor() { return m_runtime.executor(); }

    // Asks the server to stop without waiting.
    void request_stop() { m_listener->stop(); }
    // True when serving ended within `timeout`.
    bool wait_ended(std::chrono::milliseconds timeout) {
        return m_done.wait_for(timeout) == std::future_status::ready;
    }
    // Stops serving (if it still does) and the runtime's threads; what the
    // runtime holds goes with it later.
    void stop_runtime() {
        if (!m_stopped) stop();
        m_runtime.stop();
    }
    // Stops and waits (bounded) for serving to end; gives how it ended.
    Result<void> stop() {
        m_stopped = true;
        request_stop();
        if (!wait_ended(std::chrono::seconds(10))) {
            ADD_FAILURE() << "the server didn't stop within 10 s";
            return fail("still serving");
        }
        return m_done.get();
    }

private:
    Runtime m_runtime;
    std::shared_ptr<http::Listener> m_listener;
    std::future<Result<void>> m_done;
    bool m_stopped = false;
};

// A plain blocking TCP client with bounded reads. `source` is the loopback
// address it connects from, to stand for another host.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, const char* source = nullptr)
        : m_fd(connect_loopback(port, source, std::chrono::milliseconds(100), std::chrono::seconds(60))),
          m_connected(m_fd >= 0) {}
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    bool send(std::string_view bytes) { return send_all(m_fd, bytes); }

    // Reads until `marker` has arrived (true), the peer closed or time ran out.
    bool read_until(std::string_view marker, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_received.find(marker) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
        }
        return true;
    }

    // Reads until the peer closes; true when it did within `timeout`.
    bool read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!read_some()) return m_closed;
        }
        return false;
    }

    const std::string& received() const { return m_received; }
    void clear() { m_received.clear(); }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    // False on end of stream or error; a time-out of one poll counts as "go on".
    bool read_some() {
        char buffer[16384];
        auto n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            m_received.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        m_closed = true;
        return false;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_received;
};

// What one method and path must answer: the status, the `Allow` header (empty
// when none), and an empty body unless a GET succeeds.
struct ExpectedAnswer {
    std::string method, path;
    int status;
    std::string allow;
};

inline void expect_answers(httplib::Client& client, const std::vector<ExpectedAnswer>& cases) {
    for (const auto& c : cases) {
        httplib::Request request;
        request.method = c.method;
        request.path = c.path;
        auto result = client.send(request);
        ASSERT_TRUE(result) << c.method << " " << c.path;
        EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(result->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
        if (c.status != 200 || c.method == "HEAD") {
            EXPECT_EQ(result->body, "") << c.method << " " << c.path;
        }
    }
}

}  // namespace orvel::testing
