#include "chat/passthrough.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/sse.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/json_quick.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"

namespace orvel {

namespace {

// choices[0][part]["content"] of a chat completion ("message") or of one
// streamed chunk ("delta"), when it is text.
std::optional<std::string> choice_content(const nlohmann::json& doc, std::string_view part) {
    if (!doc.is_object()) return std::nullopt;
    auto choices = doc.find("choices");
    if (choices == doc.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    const auto& first = choices->front();
    if (!first.is_object()) return std::nullopt;
    auto inner = first.find(part);
    if (inner == first.end() || !inner->is_object()) return std::nullopt;
    auto content = inner->find("content");
    if (content == inner->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

// choices[0].delta.content of one streamed chunk's text, when it is text.
std::optional<std::string> delta_content(std::string_view payload) {
    auto quick = http::json_string_quickly(payload, {"choices", std::size_t{0}, "delta", "content"},
                                           http::k_json_depth_limit);
    if (quick.decided) return std::move(quick.text);
    auto chunk = http::parse_json_text(payload);
    if (!chunk) return std::nullopt;
    return choice_content(*chunk, "delta");
}

// What an upstream error answer says: its error object's message, a bare
// error text, or else the start of the body itself (an HTML page, say).
std::string upstream_message(const std::string& body) {
    auto doc = http::parse_json_text(body);
    if (doc && doc->is_object()) {
        auto error = doc->find("error");
        if (error != doc->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
        if (error != doc->end() && error->is_string()) return error->get<std::string>();
    }
    return shorten(decode_lossy(body), k_upstream_error_chars);
}

Task<Result<std::string>> read_rest(std::unique_ptr<http::ResponseStream> upstream) {
    std::string body;
    while (true) {
        auto piece = co_await upstream->next();
        if (!piece) co_return tl::unexpected(piece.error());
        if (!*piece) co_return body;
        body += **piece;
    }
}

void log_stream_end(StreamRelay& relay) {
    std::string text = relay.collector.text();
    if (text.empty()) {
        relay.log->add("err", fmt::format("{} sent an empty reply", relay.shown_name));
        return;
    }
    relay.log->add("out", fmt::format("{} → {}", relay.shown_name, shorten(text, k_reply_log_chars)));
}

// Runs the relay until the upstream body ends, fails or the phone goes away.
Task<void> relay_stream(std::shared_ptr<StreamRelay> relay, std::shared_ptr<http::StreamSink> sink) {
    // Whichever way this ends (a cancelled read throws when the phone goes
    // away), the upstream request is dropped here and then, not later.
    struct DropUpstream {
        StreamRelay& relay;
        ~DropUpstream() { relay.upstream.reset(); }
    } drop{*relay};
    if (!relay->first_piece.empty()) relay->collector.take(std::exchange(relay->first_piece, std::string()));
    bool more = true;
    while (more) {
        auto piece = co_await relay->upstream->next();
        more = co_await relay_stream_chunk(relay, std::move(piece), sink);
    }
}

// What the answer takes from the request: the names it goes by in the log
// and in error texts.
struct Names {
    std::string shown_name;
    std::string display_name;
};

http::Reply stream_answer(std::shared_ptr<ActivityLog> log, Names names,
                          std::unique_ptr<http::ResponseStream> upstream) {
    auto relay = std::make_shared<StreamRelay>();
    relay->log = std::move(log);
    relay->shown_name = std::move(names.shown_name);
    relay->display_name = std::move(names.display_name);
    relay->upstream = std::move(upstream);
    http::Streamed answer;
    answer.headers.set("content-type", "text/event-stream");
    answer.headers.set("cache-control", "no-cache");
    if (auto first = relay->upstream->take_ready_piece()) {
        relay->first_piece = *first;
        answer.first_piece = std::move(*first);
    }
    answer.producer = [relay](std::shared_ptr<http::StreamSink> sink) { return relay_stream(relay, std::move(sink)); };
    return answer;
}

Task<http::Reply> whole_answer(std::shared_ptr<ActivityLog> log, Names names,
                               std::unique_ptr<http::ResponseStream> upstream) {
    auto body = co_await read_rest(std::move(upstream));
    auto doc = body ? http::parse_json_text(*body) : Result<nlohmann::json>(tl::unexpected(body.error()));
    if (!doc) {
        co_return error_response(*log, 502,
                                 fmt::format("{} sent something unreadable: {}", names.display_name, doc.error()));
    }
    std::string reply = choice_content(*doc, "message").value_or("");
    log->add("out", fmt::format("{} → {}", names.shown_name, shorten(reply, k_reply_log_chars)));
    co_return http::json_response(200, *doc);
}

// The answer once the upstream's head is in. Only this waits for it, with no
// more of the request than its names.
Task<http::Reply> answer_from(std::shared_ptr<ActivityLog> log, Names names, bool stream,
                              Task<Result<std::unique_ptr<http::ResponseStream>>> opening) {
    auto opened = co_await std::move(opening);
    if (!opened) {
        std::string_view hint = names.display_name == "Ollama" ? " Is Ollama running?" : "";
        co_return error_response(*log, 502,
                                 fmt::format("Couldn't reach {}.{} ({})", names.display_name, hint, opened.error()));
    }
    std::unique_ptr<http::ResponseStream> upstream = std::move(*opened);
    int status = upstream->status();
    if (status < 200 || status > 299) {
        auto body = co_await read_rest(std::move(upstream));
        co_return error_response(*log, status,
                                 fmt::format("{}: {}", names.display_name, upstream_message(body.value_or(""))));
    }
    if (stream) co_return stream_answer(std::move(log), std::move(names), std::move(upstream));
    co_return co_await whole_answer(std::move(log), std::move(names), std::move(upstream));
}

}  // namespace

// Not a coroutine itself: the request's body is handed to the client at once.
Task<http::Reply> proxy_chat(PassthroughDeps deps, ProxyRequest request) {
    http::ClientRequest out;
    out.method = "POST";
    out.url = std::move(request.url);
    out.headers.add("content-type", "application/json");
    if (!request.bearer.empty()) out.headers.add("authorization", "Bearer " + request.bearer);
    out.body = std::move(request.body);
    out.https_only = request.https_only;
    auto opening = deps.client->open(std::move(out));
    Names names{std::move(request.shown_name), std::move(request.display_name)};
    return answer_from(std::move(deps.log), std::move(names), request.stream, std::move(opening));
}

void StreamCollector::take(std::string_view piece) {
    std::lock_guard lock(m_lock);
    if (full()) return;
    for (const auto& payload : m_lines.take(piece)) {
        auto content = delta_content(payload);
        if (!content) continue;
        m_text += *content;
        for (std::size_t i = 0; i < content->size();)
            if (!is_white_space(next_char(*content, i))) ++m_visible;
        // shorten() keeps the first characters of the text with its white space
        // folded, and marks that more follows: past this, more text changes neither.
        if (m_visible > k_reply_log_chars || m_text.size() >= k_collected_reply_bytes) {
            m_full.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

std::string StreamCollector::text() const {
    std::lock_guard lock(m_lock);
    return m_text;
}

Task<bool> relay_stream_chunk(std::shared_ptr<StreamRelay> relay, Result<std::optional<std::string>> piece,
                              std::shared_ptr<http::StreamSink> sink) {
    if (!piece) {
        // A read cancelled because the phone went away is no upstream failure.
        if (sink->client_gone()) co_return false;
        throw http::StreamCut(fmt::format("{} broke off its answer ({})", relay->display_name, piece.error()));
    }
    if (!*piece) {
        log_stream_end(*relay);
        co_return false;
    }
    // The phone's piece goes out first; the log's copy, while it still needs
    // one, is read after.
    std::string copy = relay->collector.full() ? std::string() : **piece;
    bool sent = co_await sink->write(std::move(**piece));
    if (!copy.empty()) relay->collector.take(copy);
    co_return sent;
}

}  // namespace orvel
