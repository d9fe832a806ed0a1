#pragma once
// Chat answers passed through to an OpenAI-compatible server (the OpenAI API,
// a local Ollama): the request goes on as it is, and the answer comes back as
// one JSON document or as a stream of server-sent events relayed byte for
// byte, while the reply's text is gathered for the activity log.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/sse.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "chat/deps.hpp"

namespace orvel {

namespace http { class ResponseStream; }

inline constexpr std::size_t k_reply_log_chars = 160;
inline constexpr std::size_t k_upstream_error_chars = 300;
// The log line needs the start of a streamed reply only; past this much text
// a long reply adds nothing to it, whatever it holds.
inline constexpr std::size_t k_collected_reply_bytes = 64 * 1024;

struct ProxyRequest {
    std::string url;           // the server's chat completions address
    std::string shown_name;    // "ollama/llama3.2", for the log
    std::string bearer;        // the API key; empty sends none
    std::string body;          // the phone's request with "model" already replaced
    std::string display_name;  // "OpenAI" or "Ollama", for the error texts
    bool stream = false;
    bool https_only = false;
};

// Sends the request without a time limit and gives the answer: the upstream's
// stream, its JSON written anew, or an error answer (logged as "err").
Task<http::Reply> proxy_chat(PassthroughDeps deps, ProxyRequest request);

// The reply text of a relayed stream, read from copies of its pieces, as far
// as the log line needs it. The line buffer keeps raw bytes, so a line or a
// character split between two pieces is joined before it is decoded.
class StreamCollector {
public:
    void take(std::string_view piece);
    // The reply's text as far as it was gathered: until more text could no
    // longer change its log line, shorten(text, k_reply_log_chars) (more than
    // that many characters that aren't white space), or k_collected_reply_bytes.
    std::string text() const;
    // True once nothing more is gathered: the rest of the stream needs no
    // copy for the collector.
    bool full() const { return m_full.load(std::memory_order_relaxed); }

private:
    mutable std::mutex m_lock;
    SseDataLines m_lines;
    std::string m_text;
    std::size_t m_visible = 0;  // characters of m_text that aren't white space
    std::atomic<bool> m_full{false};
};

// One streamed pass-through answer: its upstream body and what is gathered
// from it. The upstream request lives exactly as long as `upstream`.
struct StreamRelay {
    std::shared_ptr<ActivityLog> log;
    std::string shown_name;
    std::string display_name;
    std::unique_ptr<http::ResponseStream> upstream;
    StreamCollector collector;
    // The log's copy of the first piece, sent with the answer's head before
    // the relay runs: collected as the relay begins.
    std::string first_piece;
};

// One step of a streamed answer, for one result of the upstream body: a piece
// is sent on unchanged and a copy of it collected; the end writes the "out"
// (or empty reply "err") line. False when the answer ends here. An upstream failure
// while the phone still listens throws, so the server cuts the answer short.
Task<bool> relay_stream_chunk(std::shared_ptr<StreamRelay> relay, Result<std::optional<std::string>> piece,
                              std::shared_ptr<http::StreamSink> sink);

}  // namespace orvel
