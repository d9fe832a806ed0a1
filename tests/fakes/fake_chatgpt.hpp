#pragma once
// Fakes of the ChatGPT services on 127.0.0.1: the sign-in service's token
// endpoint and the ChatGPT backend's Codex responses stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_upstream.hpp"

namespace orvel::test {

// A JWT whose payload holds `claims`, with a made-up signature.
std::string unsigned_jwt(const nlohmann::json& claims);

// The token endpoint ("/oauth/token" under issuer()): answers every request
// with the answer set last, and records what it got.
class FakeTokenEndpoint {
public:
    struct Seen {
        std::string content_type;
        std::string body;
    };

    FakeTokenEndpoint();

    // The sign-in service's base address.
    std::string issuer() const { return m_server.url(""); }
    void answer(int status, std::string body, std::string content_type = "application/json");
    std::vector<Seen> requests();
    // While held, requests are recorded but their answers wait (up to 10 s)
    // until release().
    void hold();
    void release();
    // Waits (bounded) until `n` requests have come.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~FakeTokenEndpoint();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_status = 200;
    std::string m_body = "{}";
    std::string m_content_type = "application/json";
    std::vector<Seen> m_seen;
    FakeUpstream m_server;
};

// One answer of the Codex responses route.
struct CodexScript {
    int status = 200;
    std::string content_type = "text/event-stream";
    // Each written as one chunk of a chunked body.
    std::vector<std::string> pieces;
    // Waited after each piece.
    std::chrono::milliseconds pause{0};
    // The connection closes after the pieces, without the body's last chunk.
    bool cut = false;
    // After the pieces the answer stays open and quiet until the client
    // closes it (at most 10 s), then ends as `cut` says.
    bool hold_open = false;
};

// Codex events as the backend writes them: "data: {json}\n\n".
std::string codex_event(const nlohmann::json& event);
std::string codex_text(const std::string& delta);
std::string codex_picture(const std::string& base64);
std::string codex_completed();

// The ChatGPT backend: every request gets the script set last.
class FakeCodexBackend {
public:
    struct Seen {
        std::string head;
        std::string body;
    };

    explicit FakeCodexBackend(CodexScript script = {});

    // The backend's base address.
    std::string base() const { return m_server.url(""); }
    void set_script(CodexScript script);
    std::vector<Seen> requests();
    // Waits (bounded) until `n` answers were written to their end.
    bool wait_answered(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Held answers (CodexScript::hold_open) whose client closed them.
    std::size_t closed_while_held();

private:
    void serve(RawConnection& conn);

    std::mutex m_lock;
    std::condition_variable m_changed;
    CodexScript m_script;
    std::vector<Seen> m_seen;
    std::size_t m_answered = 0;
    std::size_t m_closed_while_held = 0;
    ScriptedUpstream m_server;
};

}  // namespace orvel::test
