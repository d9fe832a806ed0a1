#pragma once
// What the tests of the shared HTTP client have in common: the engines they
// run on, a bounded event loop, and small pieces of requests and answers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_upstream.hpp"
#include "http/client.hpp"

namespace orvel::http::client_tests {

using namespace std::chrono_literals;

// A one-shot flag between a script's thread and the test.
class Signal {
public:
    void notify() {
        std::lock_guard guard(m_lock);
        m_set = true;
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_set; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};

inline EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

inline ClientOptions options_with(std::map<std::string, std::string, std::less<>> env = {}) {
    ClientOptions options;
    options.environment = env_of(std::move(env));  // never the real proxy settings of this machine
    return options;
}

inline ClientRequest get(std::string url) {
    ClientRequest req;
    req.url = std::move(url);
    return req;
}

inline std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

inline const char* const k_chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n";

// The two ways a plain http request to an address can go: on the client's
// own connections, as the program sends it, and through libcurl, as every
// other request goes. Each test of what the client promises runs both ways;
// `keeps_limits`: the engine holds the quiet limit and the cap on collected
// bodies.
struct Engine {
    const char* name;
    bool light_path;
    bool keeps_limits;
};
inline const Engine k_engines[] = {
    {"OwnConnections", true, true},
    {"Libcurl", false, false},  // its transfers set neither limit yet
};

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) { return info.param.name; }

inline ClientOptions engine_options(const Engine& engine, std::map<std::string, std::string, std::less<>> env = {}) {
    ClientOptions options = options_with(std::move(env));
    options.light_path = engine.light_path;
    return options;
}

class ClientFixture : public ::testing::Test {
protected:
    // Runs `task` on this test's io_context; every run is bounded.
    template <class T>
    T run(Task<T> task) {
        std::optional<T> out;
        std::exception_ptr error;
        asio::co_spawn(m_io, std::move(task), [&](std::exception_ptr e, T value) {
            if (e) error = e;
            else out = std::move(value);
        });
        m_io.restart();
        m_io.run_for(30s);
        if (error) std::rethrow_exception(error);
        if (!out) throw std::runtime_error("the task did not finish in time");
        return std::move(*out);
    }

    // Declared first so that it outlives the client, which completes what is
    // still in flight when it is destroyed.
    asio::io_context m_io;
    std::shared_ptr<Client> m_client = build_http_client(options_with());
};

// What both engines promise alike.
class HttpClientTest : public ClientFixture, public ::testing::WithParamInterface<Engine> {
protected:
    HttpClientTest() { m_client = build_http_client(options()); }

    ClientOptions options(std::map<std::string, std::string, std::less<>> env = {}) const {
        return engine_options(GetParam(), std::move(env));
    }
};

// Reads `stream` to its end after what came of it already (`body`): the
// whole body, or what had come and the failure after it ("first|reason").
inline Task<Result<std::string>> read_rest(ResponseStream* stream, std::string body) {
    for (;;) {
        auto piece = co_await stream->next();
        if (!piece) co_return fail(body + "|" + piece.error());
        if (!*piece) co_return body;
        body += **piece;
    }
}

}  // namespace orvel::http::client_tests
