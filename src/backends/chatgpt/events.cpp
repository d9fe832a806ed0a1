/*
 * Reads the upstream answer, passes its text and pictures on to the phone and logs how it ended.
 * stream_codex_events pulls one event at a time from next_codex_event, which empties the reader's
 * queue of payloads before it reads more from upstream; read_codex_event sorts out each payload.
 * The reader is shared with a watch for silence: its upstream pointer tells whether the answer is
 * still being read, and its piece count whether anything came lately. The watch is cancelled once
 * the end of the body has been sent.
 */
#include "backends/chatgpt/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "platform/atomic_file.hpp"
#include "core/sse.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "backends/chatgpt/chat.hpp"

namespace orvel {

namespace {

using nlohmann::json;

// The log line needs the start of the answer only; past this much text a
// long answer adds nothing to it.
constexpr std::size_t k_log_copy_limit = 64 * 1024;

// The pointer leads into `object` and is good only while that document lives. A value that isn't
// an object gives null, so a payload of an unexpected shape needs no check of its own.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A null holder, or a message that is missing or not a string, gives the fallback.
CodexEvent failure_event(const json* holder, std::string fallback) {
    auto message = holder ? text_member(*holder, "message") : std::nullopt;
    return {CodexEvent::Kind::failed, message.value_or(std::move(fallback))};
}

std::string data_event(const json& value) {
    // A plain dump throws on invalid UTF-8; with this handler the bad bytes are replaced and the
    // event still goes out.
    return fmt::format("data: {}\n\n", value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Sends one piece of the phone's body; a phone that has gone is no failure.
Task<void> send_event(std::shared_ptr<EventChannel> channel, std::optional<std::string> piece) {
    boost::system::error_code none;
    // as_tuple hands the error back as a value, which is dropped here. Without it a closed channel
    // would throw into the caller and end its reading of the upstream.
    co_await channel->async_send(none, std::move(piece), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

CodexEvent read_codex_event(std::string_view payload) {
    auto doc = http::parse_json_text(payload);
    if (!doc) return {};
    auto type = text_member(*doc, "type");
    if (!type) return {};
    // A delta that is missing or not a string counts as an empty piece, not as an ignored event.
    if (*type == "response.output_text.delta")
        return {CodexEvent::Kind::text, text_member(*doc, "delta").value_or("")};
    if (*type == "response.output_item.done") {
        const json* item = member(*doc, "item");
        if (!item || text_member(*item, "type") != "image_generation_call") return {};
        auto result = text_member(*item, "result");
        if (!result || result->empty()) return {};
        return {CodexEvent::Kind::picture, std::move(*result)};
    }
    if (*type == "response.completed") return {CodexEvent::Kind::completed, {}};
    // The two failures carry their message in different places: "error" at the top level,
    // "response.failed" inside its response's "error".
    if (*type == "error") return failure_event(&*doc, "Stream error");
    if (*type == "response.failed") {
        const json* response = member(*doc, "response");
        return failure_event(response ? member(*response, "error") : nullptr, "Response failed");
    }
    return {};
}

// Call this until the first completed or failed event and no further: the upstream is gone by
// then, so another call would answer "completed" even after a failure.
Task<CodexEvent> next_codex_event(std::shared_ptr<CodexReader> reader) {
    while (reader->upstream) {
        // One piece can bring several payloads, or none while a line is unfinished, so the queue
        // is emptied before more is read.
        while (!reader->payloads.empty()) {
            CodexEvent event = read_codex_event(reader->payloads.front());
            reader->payloads.pop_front();
            if (event.kind == CodexEvent::Kind::ignored) continue;
            if (event.kind == CodexEvent::Kind::picture) {
                // Kept as its event is read. The writing goes to the blocking
                // pool: this runs on a connection's loop, and the file's sync can
                // take seconds on a busy disk. Like every failure to keep it, a
                // write that overruns its time limit is let go silently.
                // Named first: g++ 12 destroys a temporary of a co_await twice.
                auto write = [base64 = event.text] { save_made_picture(base64); };
                try {
                    co_await run_blocking(std::move(write));
                } catch (const BlockingJobOverran&) {
                }
            }
            // Dropping the upstream marks the end for this loop and for the quiet watch. Payloads
            // queued behind the end are not read.
            if (event.kind == CodexEvent::Kind::completed || event.kind == CodexEvent::Kind::failed)
                reader->upstream.reset();
            co_return event;
        }
        auto piece = co_await reader->upstream->next();
        ++reader->pieces;
        if (!piece) {
            reader->upstream.reset();
            co_return CodexEvent{CodexEvent::Kind::failed, piece.error()};
        }
        // A piece without a value is the end of the body. The queue was emptied above, so leaving
        // the loop loses no queued event.
        if (!*piece) break;
        for (auto& payload : reader->lines.take(**piece)) reader->payloads.push_back(std::move(payload));
    }
    // The body ended without saying how: what came is the whole answer.
    reader->upstream.reset();
    co_return CodexEvent{CodexEvent::Kind::completed, {}};
}

namespace {

// The clock is held weakly: a fake clock keeps its sleepers.
Task<void> drop_quiet_upstream(std::weak_ptr<CodexReader> weak, std::weak_ptr<Clock> weak_clock) {
    // Each round notes the piece count, waits the whole limit and compares. A piece that comes
    // just after the count was noted saves that round, so the upstream is dropped after 300 s of
    // silence at the earliest and just under 600 s at the latest.
    while (true) {
        std::uint64_t seen = 0;
        // The strong reference ends with this statement. Held across the wait, it would keep the
        // reader and its upstream alive for the whole limit.
        if (auto reader = weak.lock(); reader && reader->upstream) {
            seen = reader->pieces;
        } else {
            co_return;
        }
        auto clock = weak_clock.lock();
        if (!clock) co_return;
        auto quiet = clock->wait_ms(k_quiet_upstream_after_phone_ms);
        clock.reset();
        co_await std::move(quiet);
        auto reader = weak.lock();
        if (!reader || !reader->upstream) co_return;
        if (reader->pieces == seen) {
            reader->upstream->stop(fmt::format("nothing came for {} s after the phone had gone",
                                               k_quiet_upstream_after_phone_ms / 1000));
            co_return;
        }
    }
}

}  // namespace

void watch_quiet_upstream(std::weak_ptr<CodexReader> weak, std::weak_ptr<Clock> clock, asio::any_io_executor reading) {
    // Posted so that the reader is looked at on the executor that reads the answer, not wherever
    // the caller runs. An answer that has ended or already has a watch is left alone, so a second
    // call does nothing.
    asio::post(reading, [weak = std::move(weak), clock = std::move(clock), reading]() mutable {
        auto reader = weak.lock();
        if (!reader || !reader->upstream || reader->quiet_watch) return;
        auto signal = std::make_shared<asio::cancellation_signal>();
        reader->quiet_watch = signal;
        // The signal stays until the watch has ended, however it ends.
        asio::co_spawn(reading, drop_quiet_upstream(std::move(weak), std::move(clock)),
                       asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    });
}

Task<void> stream_codex_events(std::shared_ptr<CodexReader> reader, std::string id, std::string model,
                               std::shared_ptr<Clock> clock, std::shared_ptr<ActivityLog> log,
                               std::shared_ptr<EventChannel> channel) {
    std::string gathered;
    CodexEvent end;
    while (true) {
        CodexEvent event = co_await next_codex_event(reader);
        if (event.kind == CodexEvent::Kind::text) {
            // The size is tested before adding, so the copy can pass the limit by one piece. It
            // must be taken before the text is moved into the chunk.
            if (gathered.size() < k_log_copy_limit) gathered += event.text;
            json delta = {{"content", std::move(event.text)}};
            std::string chunk = chat_chunk(id, model, std::move(delta), nullptr, clock->now_ms());
            co_await send_event(channel, std::move(chunk));
        } else if (event.kind == CodexEvent::Kind::picture) {
            json picture = {{"orvel_image", std::move(event.text)}};
            std::string piece = data_event(picture);
            co_await send_event(channel, std::move(piece));
        } else {
            end = std::move(event);
            break;
        }
    }
    if (end.kind == CodexEvent::Kind::completed) {
        std::string last = chat_chunk(id, model, json::object(), "stop", clock->now_ms());
        co_await send_event(channel, std::move(last));
        std::string done(k_done_event);
        co_await send_event(channel, std::move(done));
        log->add("out", fmt::format("{} → {}", model, shorten(gathered, k_answer_log_chars)));
    } else {
        // A failed answer gets this error event in place of the "stop" chunk and the done event,
        // so the phone can tell it from a complete one.
        json failure = {{"error", {{"message", fmt::format("ChatGPT: {}", end.text)}}}};
        std::string piece = data_event(failure);
        co_await send_event(channel, std::move(piece));
        log->add("err", fmt::format("{}: {}", model, end.text));
    }
    // The end of the phone's body: an item of its own, since a channel that is
    // closed drops what it still holds.
    std::optional<std::string> end_of_body;
    co_await send_event(channel, std::move(end_of_body));
    // Without this the watch would sleep until its current wait ran out before it noticed that the
    // answer has ended.
    if (reader->quiet_watch) reader->quiet_watch->emit(asio::cancellation_type::terminal);
}

std::optional<std::filesystem::path> save_made_picture(std::string_view base64) {
    auto bytes = base64_decode(trim(base64), Base64Form::padded);
    if (!bytes) return std::nullopt;
    auto dir = created_dir();
    // Three random bytes are 24 bits, exactly four Base64url characters without padding, and that
    // alphabet has no "/" to break the path. They tell apart pictures made in the same
    // millisecond.
    auto name = fmt::format("made-{}-{}.png", now_ms(), base64url_encode(random_bytes(3)));
    if (!platform::write_file_atomic(dir / name, *bytes)) return std::nullopt;
    return dir / name;
}

}  // namespace orvel
