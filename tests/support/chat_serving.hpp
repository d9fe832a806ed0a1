#pragma once
// The chat completions endpoint served on 127.0.0.1 with the real route table
// and a real HTTP client, for tests that point its backends at fakes; and
// small helpers for scripted upstreams and for reading a chunked answer.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_upstream.hpp"
#include "http/client.hpp"
#include "support/program_routes.hpp"
#include "app/state.hpp"
#include "support/ports.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel::test {

inline constexpr const char* k_chat_code = "ABC123";
inline constexpr const char* k_chat_path = "/v1/chat/completions";

inline Settings chat_settings() {
    Settings settings;
    settings.access_code = k_chat_code;
    return settings;
}

// The served route table over a state in a temporary folder. The OpenAI API
// address is fixed before serving, so tests make their fake upstream first;
// by default it is a port that refuses connections.
class ChatServer {
public:
    // `more_endpoints` points the other outside addresses at fakes too.
    explicit ChatServer(std::string openai_api = refusing_url(),
                        const std::function<void(Endpoints&)>& more_endpoints = {},
                        std::shared_ptr<Clock> clock = nullptr)
        : ts(chat_settings(), std::move(clock)) {
        http::ClientOptions options;
        options.connect_timeout = std::chrono::seconds(3);
        // Never the proxy variables of this machine.
        options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        ts.state->client = http::build_http_client(options);
        ts.state->endpoints.openai_api = std::move(openai_api);
        ts.state->endpoints.allow_loopback_http = true;
        if (more_endpoints) more_endpoints(ts.state->endpoints);
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(ts.state, testing::program_routes(ts.state)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_read_timeout(10, 0);
    }
    ~ChatServer() { stop_runtime(); }

    // Stops serving and the runtime's threads. For a test with a fake clock:
    // its sleepers are dropped after this and before the runtime itself goes.
    void stop_runtime() {
        stop();
        // Before the served runtime goes: the client resumes its callers there.
        ts.state->client.reset();
        served->stop_runtime();
    }

    // Stops serving once the requests in progress are done (streams included).
    void stop() {
        if (m_stopped) return;
        m_stopped = true;
        served->stop();
    }

    void set_settings(const std::function<void(Settings&)>& change) {
        auto saved = ts.state->settings().change(change);
        if (!saved) throw std::runtime_error("couldn't change the settings: " + saved.error());
    }
    void set_ollama(std::string url) {
        set_settings([&](Settings& s) { s.ollama_url = std::move(url); });
    }
    void set_models(std::vector<ModelEntry> models) { ts.state->models().set_list(std::move(models)); }

    httplib::Result post(const nlohmann::json& body, httplib::Headers headers = {},
                         const std::string& path = k_chat_path) {
        headers.emplace("Authorization", std::string("Bearer ") + k_chat_code);
        return client->Post(path.c_str(), headers, body.dump(), "application/json");
    }

    std::vector<std::string> lines(std::string_view kind) { return ts.lines(kind); }

    TestState ts;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;

private:
    bool m_stopped = false;
};

// The message of an error answer.
inline std::string error_message(const httplib::Result& result) {
    if (!result) return "(no answer)";
    auto body = nlohmann::json::parse(result->body, nullptr, false);
    if (!body.is_object() || !body.contains("error")) return "(not an error body) " + result->body;
    return body["error"].value("message", "(no message)");
}

// A raw POST of `body` to the chat route.
inline std::string raw_chat_post(const std::string& body) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        k_chat_path, k_chat_code, body.size(), body);
}

// The chunks of a chunked body that starts right after the head in `raw`,
// as far as they have arrived; `ended` says the last (empty) chunk came.
struct Chunks {
    std::vector<std::string> pieces;
    bool ended = false;
};
inline Chunks read_chunks(const std::string& raw) {
    Chunks out;
    auto at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
    while (true) {
        auto line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) return out;
        std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
            out.ended = true;
            return out;
        }
        if (raw.size() < line_end + 2 + size + 2) return out;
        out.pieces.push_back(raw.substr(line_end + 2, size));
        at = line_end + 2 + size + 2;
    }
}

// What a scripted upstream reads of one request: the head and the body.
struct SeenRequest {
    std::string head;
    std::string body;
};
inline SeenRequest read_request(RawConnection& conn) {
    SeenRequest seen{conn.read_head(), {}};
    auto lower = seen.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("content-length:");
    if (at != std::string::npos) seen.body = conn.read_exact(std::stoul(lower.substr(at + 15)));
    return seen;
}

// The head of a chunked event stream, and one chunk of it.
inline constexpr std::string_view k_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
inline std::string chunk_text(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

inline bool write_stream_head(RawConnection& conn) { return conn.write(std::string(k_stream_head)); }
inline bool write_chunk(RawConnection& conn, std::string_view data) { return conn.write(chunk_text(data)); }
inline bool write_last_chunk(RawConnection& conn) { return conn.write("0\r\n\r\n"); }

// A count that a script's thread and the test wait on, with bounded waits.
class Steps {
public:
    void reach(int step) {
        std::lock_guard guard(m_lock);
        m_step = std::max(m_step, step);
        m_changed.notify_all();
    }
    bool wait(int step, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_step >= step; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_step = 0;
};

}  // namespace orvel::test
