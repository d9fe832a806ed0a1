/*
 * Two fake servers for tests: one answers token requests with a settable status and body, the
 * other plays a script of pieces as a chunked stream. Both record a request under a lock before
 * answering it, and a condition variable wakes tests that wait for a count. The helpers build
 * token and event text to feed them.
 */
#include "fakes/fake_chatgpt.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.hpp"

namespace orvel::test {

namespace {

using nlohmann::json;

std::string lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::size_t content_length(const std::string& head) {
    auto lowered = lower(head);
    auto at = lowered.find("content-length:");
    if (at == std::string::npos) return 0;
    // Skips the 15 characters of "content-length:"; stoul passes over the blank and stops at the
    // line's end.
    return std::stoul(lowered.substr(at + 15));
}

}  // namespace

// The third part is fixed and doesn't depend on the claims, so it can't pass a signature check.
std::string unsigned_jwt(const json& claims) {
    return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims.dump()) + ".c2ln";
}

FakeTokenEndpoint::FakeTokenEndpoint()
    : m_server([this](httplib::Server& s) {
          s.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
              std::unique_lock lock(m_lock);
              // Recorded before the wait, so wait_requests can see a request that is still held.
              m_seen.push_back({req.get_header_value("Content-Type"), req.body});
              m_changed.notify_all();
              // Waiting gives up the lock, so a test can call answer() or release() meanwhile. The
              // status and body are read afterwards, so a held request gets the newest answer;
              // after ten seconds it is answered even if still held.
              m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !m_held; });
              res.status = m_status;
              res.set_content(m_body, m_content_type);
          });
      }) {}

void FakeTokenEndpoint::answer(int status, std::string body, std::string content_type) {
    std::lock_guard lock(m_lock);
    m_status = status;
    m_body = std::move(body);
    m_content_type = std::move(content_type);
}

// Lets a held handler go on at once instead of sitting out its ten-second limit during teardown.
FakeTokenEndpoint::~FakeTokenEndpoint() { release(); }

void FakeTokenEndpoint::hold() {
    std::lock_guard lock(m_lock);
    m_held = true;
}

void FakeTokenEndpoint::release() {
    std::lock_guard lock(m_lock);
    m_held = false;
    m_changed.notify_all();
}

bool FakeTokenEndpoint::wait_requests(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_seen.size() >= n; });
}

std::vector<FakeTokenEndpoint::Seen> FakeTokenEndpoint::requests() {
    std::lock_guard lock(m_lock);
    return m_seen;
}

// The blank line ends the event for a server-sent events reader.
std::string codex_event(const json& event) { return fmt::format("data: {}\n\n", event.dump()); }

std::string codex_text(const std::string& delta) {
    return codex_event({{"type", "response.output_text.delta"}, {"delta", delta}});
}

std::string codex_picture(const std::string& base64) {
    return codex_event(
        {{"type", "response.output_item.done"}, {"item", {{"type", "image_generation_call"}, {"result", base64}}}});
}

std::string codex_completed() { return codex_event({{"type", "response.completed"}, {"response", {{"id", "r1"}}}}); }

FakeCodexBackend::FakeCodexBackend(CodexScript script)
    : m_script(std::move(script)), m_server([this](RawConnection& conn) { serve(conn); }) {}

void FakeCodexBackend::set_script(CodexScript script) {
    std::lock_guard lock(m_lock);
    m_script = std::move(script);
}

std::vector<FakeCodexBackend::Seen> FakeCodexBackend::requests() {
    std::lock_guard lock(m_lock);
    return m_seen;
}

bool FakeCodexBackend::wait_answered(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_answered >= n; });
}

std::size_t FakeCodexBackend::closed_while_held() {
    std::lock_guard lock(m_lock);
    return m_closed_while_held;
}

void FakeCodexBackend::serve(RawConnection& conn) {
    Seen seen;
    seen.head = conn.read_head();
    // A connection that sends no head is neither recorded nor counted as answered.
    if (seen.head.empty()) return;
    seen.body = conn.read_exact(content_length(seen.head));
    CodexScript script;
    {
        std::lock_guard lock(m_lock);
        m_seen.push_back(seen);
        // Copied, so the slow writes and pauses below run without the lock, and set_script changes
        // later requests but not this one.
        script = m_script;
    }
    bool ok = conn.write(fmt::format("HTTP/1.1 {} Answer\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
                                     script.status, script.content_type));
    for (const auto& piece : script.pieces) {
        if (!ok) break;
        // A chunk's size is written in hex: a piece of 26 bytes starts with "1a".
        ok = conn.write(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
        if (script.pause.count() > 0) std::this_thread::sleep_for(script.pause);
    }
    // Waits for the client to hang up, at most ten seconds, and only if every write went through.
    bool closed = ok && script.hold_open && conn.wait_closed(std::chrono::seconds(10));
    // The zero-size chunk ends the body properly; with `cut` it is left out, so the client sees
    // the body break off.
    if (ok && !closed && !script.cut) conn.write("0\r\n\r\n");
    std::lock_guard lock(m_lock);
    if (closed) ++m_closed_while_held;
    // Counted last and under the same lock as the close count, so a test back from wait_answered
    // sees both. An answer whose write failed counts too.
    ++m_answered;
    m_changed.notify_all();
}

}  // namespace orvel::test
