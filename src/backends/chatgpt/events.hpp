#pragma once
// The Codex responses event stream of the ChatGPT backend, read event by
// event; its translation into the chat completion chunks the phone reads;
// and the pictures ChatGPT draws, kept on this PC.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.hpp"
#include "core/sse.hpp"
#include "http/client.hpp"

namespace orvel {

class ActivityLog;
class Clock;

inline constexpr std::size_t k_answer_log_chars = 160;

// One event of the upstream stream, as far as an answer cares.
struct CodexEvent {
    enum class Kind {
        ignored,    // not JSON, no "type", or a type that doesn't matter
        text,       // `text` is a piece of the answer
        picture,    // `text` is a drawn picture, Base64 as ChatGPT sent it
        completed,  // the answer is complete
        failed,     // the answer failed; `text` says why
    };
    Kind kind = Kind::ignored;
    std::string text;
};

// What one "data:" payload of the upstream stream means.
CodexEvent read_codex_event(std::string_view payload);

// The upstream answer being read, with its line buffer and the number of
// pieces that came so far.
struct CodexReader {
    std::unique_ptr<http::ResponseStream> upstream;
    SseDataLines lines;
    std::deque<std::string> payloads;
    std::uint64_t pieces = 0;
    // Ends the quiet limit's watch (see watch_quiet_upstream) with the answer.
    std::shared_ptr<asio::cancellation_signal> quiet_watch;
};

// The next text piece or picture, or how the answer ended: "completed" also
// when the body ends without saying so, "failed" with the client's text when
// reading breaks off. A picture is saved before it is given. Once the answer
// has ended the upstream is closed.
Task<CodexEvent> next_codex_event(std::shared_ptr<CodexReader> reader);

// The phone's answer body: the events in order, then nothing (the end). The
// sender waits when the phone reads slowly; once the phone's side is gone
// the channel is closed and every send fails at once.
using EventChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
inline constexpr std::size_t k_event_backlog = 256;

// Translates the upstream answer into the phone's events until the upstream
// ends, whether or not the phone still listens, logs the answer and ends the
// body. The opening chunk is in the channel already.
Task<void> stream_codex_events(std::shared_ptr<CodexReader> reader, std::string id, std::string model,
                               std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                               std::shared_ptr<EventChannel> channel);

// Once the phone has left a streamed answer nobody waits for the rest: an
// upstream that then sends nothing for this long is dropped.
inline constexpr std::int64_t k_quiet_upstream_after_phone_ms = 300'000;

// Called when the phone has left: while the answer is still being read on
// `reading`, a watch there gives the reader's upstream up once a whole
// k_quiet_upstream_after_phone_ms (of `clock`) passed without a piece. The
// watch ends with the answer.
void watch_quiet_upstream(std::weak_ptr<CodexReader> reader, std::weak_ptr<Clock> clock,
                          asio::any_io_executor reading);

// Writes a picture given as standard Base64 (padding required, white space
// around it allowed) into created_dir() as "made-{ms}-{4 characters}.png".
// Every failure is silent; gives the file's path when it was written.
std::optional<std::filesystem::path> save_made_picture(std::string_view base64);

}  // namespace orvel
