/*
 * Translates a chat completion request into a ChatGPT backend request and the backend's events
 * back into chat completion form. `chatgpt_chat` gets an access token, builds the request, opens
 * it and checks the status before choosing how to answer. The backend is asked to stream in both
 * cases: `whole_answer` gathers the events itself, while `streamed_answer` starts a separate task
 * that fills a channel, which `pass_events` empties into the phone's body. `ChannelReceiver` ties
 * the two together, because either side can end first.
 */
#include "backends/chatgpt/chat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "app/chat_text.hpp"
#include "app/activity_log.hpp"
#include "app/endpoints.hpp"
#include "api/guard.hpp"
#include "backends/chatgpt/events.hpp"
#include "backends/chatgpt/sign_in.hpp"
#include "backends/chatgpt/token.hpp"
#include "backends/chatgpt/upstream.hpp"

namespace orvel {

namespace {

using nlohmann::json;

// A message with a missing or non-text role counts as the user's, so its content still reaches the
// model.
std::string role_of(const json& message) {
    if (message.is_object()) {
        auto role = message.find("role");
        if (role != message.end() && role->is_string()) return role->get<std::string>();
    }
    return "user";
}

// Returns a reference into `message`, or to a static null when there is no content, so the result
// must not outlive the message.
const json& content_of(const json& message) {
    static const json none;
    if (!message.is_object()) return none;
    auto content = message.find("content");
    return content == message.end() ? none : *content;
}

// The address of an "image_url" part: its object's "url", or the value
// itself when it is text.
std::optional<std::string> picture_address(const json& part) {
    auto value = part.find("image_url");
    if (value == part.end()) return std::nullopt;
    if (value->is_object()) {
        auto url = value->find("url");
        if (url != value->end() && url->is_string()) return url->get<std::string>();
    }
    if (value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

// The part type depends on who spoke: "output_text" for the assistant, "input_text" for everyone
// else. Plain text gives one part even when it is empty. In an array, unknown part types, pictures
// without an address and the assistant's pictures are left out, so the result can be empty;
// `codex_input` then drops the message.
json message_parts(const json& content, bool assistant) {
    const char* text_type = assistant ? "output_text" : "input_text";
    json parts = json::array();
    if (content.is_string()) {
        parts.push_back({{"text", content}, {"type", text_type}});
        return parts;
    }
    if (!content.is_array()) return parts;
    for (const auto& element : content) {
        if (!element.is_object()) continue;
        auto type = element.find("type");
        if (type == element.end() || !type->is_string()) continue;
        if (*type == "text") {
            auto text = element.find("text");
            std::string value = text != element.end() && text->is_string() ? text->get<std::string>() : "";
            parts.push_back({{"text", std::move(value)}, {"type", text_type}});
        } else if (*type == "image_url" && !assistant) {
            if (auto address = picture_address(element))
                parts.push_back({{"image_url", std::move(*address)}, {"type", "input_image"}});
        }
    }
    return parts;
}


// The end of the phone's body closes the channel, so that the translation
// task, which may outlive the phone, sends into nothing from then on, and
// limits how long that task waits on a quiet upstream.
class ChannelReceiver {
public:
    ChannelReceiver(std::shared_ptr<EventChannel> channel, std::weak_ptr<CodexReader> reader,
                    std::shared_ptr<Clock> clock, asio::any_io_executor reading)
        : channel(std::move(channel)), m_reader(std::move(reader)), m_clock(std::move(clock)),
          m_reading(std::move(reading)) {}
    // A copy would close the shared channel when it was destroyed, while the original was still
    // reading from it.
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() {
        channel->close();
        watch_quiet_upstream(std::move(m_reader), std::move(m_clock), std::move(m_reading));
    }

    const std::shared_ptr<EventChannel> channel;

private:
    // Weak, so that this object doesn't keep the upstream connection open once the translation
    // task has let go of the reader.
    std::weak_ptr<CodexReader> m_reader;
    std::shared_ptr<Clock> m_clock;
    asio::any_io_executor m_reading;
};

Task<void> pass_events(std::shared_ptr<ChannelReceiver> receiver, std::shared_ptr<http::StreamSink> sink) {
    while (true) {
        // `as_tuple` turns a closed channel into an error code instead of an exception. An empty
        // piece marks the normal end of the answer, and both end the body.
        auto [ec, piece] = co_await receiver->channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !piece) co_return;
        // The next piece is taken only after this write finishes, so a slow phone lets the channel
        // fill up to its limit. A failed write means nobody is reading, and the channel is closed
        // at once.
        if (!co_await sink->write(std::move(*piece))) {
            receiver->channel->close();
            co_return;
        }
    }
}

http::Reply streamed_answer(const BackendDeps& deps, std::unique_ptr<http::ResponseStream> upstream,
                            std::string id, std::string model, asio::any_io_executor ex) {
    auto channel = std::make_shared<EventChannel>(ex, k_event_backlog);
    // The opening chunk is there before the first upstream event arrives.
    json opening = {{"content", ""}, {"role", "assistant"}};
    // This function is no coroutine and can't wait for room, but the channel is still empty here.
    // `id` and `model` are copied into the chunk, as the task below takes them over.
    channel->try_send(boost::system::error_code(),
                      std::optional<std::string>(chat_chunk(id, model, std::move(opening), nullptr,
                                                            deps.clock->now_ms())));
    // The reading and its quiet limit take turns on one strand.
    asio::any_io_executor reading = asio::make_strand(ex);
    auto reader = std::make_shared<CodexReader>();
    reader->upstream = std::move(upstream);
    // Must be made before the task is spawned, because that call moves `reader` and `channel`
    // away.
    auto receiver = std::make_shared<ChannelReceiver>(channel, reader, deps.clock, reading);
    spawn_task(reading,
               stream_codex_events(std::move(reader), std::move(id), std::move(model), deps.clock, deps.log,
                                   std::move(channel)),
               "stream_codex_events");
    http::Streamed answer;
    answer.headers.set("content-type", "text/event-stream");
    answer.headers.set("cache-control", "no-cache");
    // The lambda owns the receiver too, so if the answer is dropped before its body ever starts,
    // the channel is still closed.
    answer.producer = [receiver](std::shared_ptr<http::StreamSink> sink) { return pass_events(receiver, sink); };
    return answer;
}

// Reads the whole upstream answer and answers with one chat completion.
Task<http::Reply> whole_answer(BackendDeps deps, std::unique_ptr<http::ResponseStream> upstream, std::string id,
                               std::string model) {
    auto reader = std::make_shared<CodexReader>();
    reader->upstream = std::move(upstream);
    std::string text;
    json pictures = json::array();
    while (true) {
        // Text pieces are joined in order of arrival and pictures collected beside them. A failure
        // discards what was gathered and answers 502, since no part of the answer has been sent
        // yet; any other kind of event ends the loop.
        CodexEvent event = co_await next_codex_event(reader);
        if (event.kind == CodexEvent::Kind::text) {
            text += event.text;
        } else if (event.kind == CodexEvent::Kind::picture) {
            pictures.push_back(std::move(event.text));
        } else if (event.kind == CodexEvent::Kind::failed) {
            co_return error_response(*deps.log, 502, fmt::format("ChatGPT: {}", event.text));
        } else {
            break;
        }
    }
    // Logged before `text` is moved into the message on the next step.
    deps.log->add("out", fmt::format("{} → {}", model, shorten(text, k_answer_log_chars)));
    json message = {{"content", std::move(text)}, {"role", "assistant"}};
    json choice = {{"finish_reason", "stop"}, {"index", 0}, {"message", std::move(message)}};
    json answer = {{"choices", json::array({std::move(choice)})},
                   {"created", deps.clock->now_ms() / 1000},
                   {"id", std::move(id)},
                   {"model", std::move(model)},
                   {"object", "chat.completion"},
                   {"orvel_images", std::move(pictures)}};
    co_return http::json_response(200, answer);
}

}  // namespace

// Splits the conversation in two: system and developer texts go to the instructions wherever they
// stood, and the rest keep their order as input items. For system "A", user "B", assistant "C",
// that gives one instruction text and two items. Any other role, such as "tool", is sent as
// "user". Messages that aren't an array give an empty input.
CodexInput codex_input(const json& messages) {
    CodexInput input;
    if (!messages.is_array()) return input;
    for (const auto& message : messages) {
        std::string role = role_of(message);
        const json& content = content_of(message);
        if (role == "system" || role == "developer") {
            input.instruction_texts.push_back(message_text(content));
            continue;
        }
        bool assistant = role == "assistant";
        json parts = message_parts(content, assistant);
        if (parts.empty()) continue;
        input.items.push_back(
            {{"content", std::move(parts)}, {"role", assistant ? "assistant" : "user"}, {"type", "message"}});
    }
    return input;
}

std::string codex_instructions(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) {
        // Compares addresses, not contents, so a text equal to the first one still gets its blank
        // line: "A" and "A" become "A\n\nA".
        if (&text != &texts.front()) joined += "\n\n";
        joined += text;
    }
    // The default steps in only when the caller's texts are blank altogether. The search and
    // picture instructions follow in either case. The decoded copy serves this test alone; the
    // joined text keeps its bytes.
    if (trim(decode_lossy(joined)).empty()) joined = k_default_instructions;
    return joined + std::string(k_search_instructions) + std::string(k_picture_instructions);
}

http::ClientRequest codex_request(const Endpoints& endpoints, const Tokens& tokens, const json& body,
                                  const std::string& cache_key) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = endpoints.chatgpt_backend + std::string(k_codex_responses_path);
    request.headers.add("authorization", "Bearer " + tokens.access);
    request.headers.add("chatgpt-account-id", tokens.account_id);
    request.headers.add("OpenAI-Beta", "responses=experimental");
    request.headers.add("originator", std::string(k_originator));
    // The same key goes into the body as "prompt_cache_key", so callers must pass one value to
    // both builders.
    request.headers.add("session_id", cache_key);
    request.headers.add("accept", "text/event-stream");
    request.headers.add("content-type", "application/json");
    // Invalid UTF-8 in a phone's message is replaced here; the default handler would throw.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // No time limit: drawing a picture or searching the web takes as long
    // as it takes. The access token never travels in the clear.
    request.https_only = !endpoints.allow_loopback_http;
    return request;
}

// "stream" is true even when the phone wants a single answer, because `whole_answer` reads the
// same events. With "tool_choice" on "auto", the model decides whether to draw or search.
json codex_request_body(const std::string& model, json items, const std::string& instructions,
                        const std::string& cache_key) {
    json tools = json::array({{{"size", "auto"}, {"type", "image_generation"}}, {{"type", "web_search"}}});
    return {{"include", json::array()},
            {"input", std::move(items)},
            {"instructions", instructions},
            {"model", model},
            {"parallel_tool_calls", false},
            {"prompt_cache_key", cache_key},
            {"store", false},
            {"stream", true},
            {"tool_choice", "auto"},
            {"tools", std::move(tools)}};
}

// Makes one server-sent event. The compact dump escapes line breaks inside strings, so the JSON
// stays on one "data:" line and the blank line after it ends the event. "created" is in whole
// seconds: 1,700,000,000,123 ms becomes 1,700,000,000.
std::string chat_chunk(const std::string& id, const std::string& model, json delta, json finish_reason,
                       std::int64_t now_ms) {
    json choice = {{"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}, {"index", 0}};
    json chunk = {{"choices", json::array({std::move(choice)})},
                  {"created", now_ms / 1000},
                  {"id", id},
                  {"model", model},
                  {"object", "chat.completion.chunk"}};
    return fmt::format("data: {}\n\n", chunk.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Looks for "error.message" first, then a top-level "detail", so {"detail":"Not found"} gives "Not
// found". A body with neither, or one that isn't JSON, is shown as text, shortened because it may
// be a whole page.
std::string codex_error_message(std::string_view body) {
    std::string text = decode_lossy(body);
    auto doc = http::parse_json_text(text);
    if (doc && doc->is_object()) {
        auto error = doc->find("error");
        if (error != doc->end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return message->get<std::string>();
        }
        auto detail = doc->find("detail");
        if (detail != doc->end() && detail->is_string()) return detail->get<std::string>();
    }
    return shorten(text, k_upstream_error_text_chars);
}

Task<http::Reply> chatgpt_chat(BackendDeps deps, std::string model, json body, bool stream) {
    // Named first: g++ 12 destroys a temporary argument of a coroutine call twice.
    ChatGptAccount account = chatgpt_account(deps);
    auto tokens = co_await chatgpt_access_token(std::move(account));
    if (!tokens) co_return error_response(*deps.log, 401, tokens.error());

    // A body without "messages" becomes null here and so an empty input, not an error.
    CodexInput input = codex_input(body.is_object() && body.contains("messages") ? body["messages"] : json());
    // Twelve random bytes make 16 characters without padding. The key is new for each request and
    // also forms the answer's id.
    std::string cache_key = base64url_encode(random_bytes(12));
    json request_body = codex_request_body(model, std::move(input.items), codex_instructions(input.instruction_texts),
                                           cache_key);
    auto request = codex_request(*deps.endpoints, *tokens, request_body, cache_key);
    auto opened = co_await deps.client->open(std::move(request));
    if (!opened) co_return error_response(*deps.log, 502, fmt::format("Couldn't reach ChatGPT: {}", opened.error()));
    std::unique_ptr<http::ResponseStream> upstream = std::move(*opened);
    int status = upstream->status();
    // The upstream's own status is passed on, so a 429 reaches the phone as 429. Checking it
    // before either answer path starts matters, as a streamed reply can't change its status
    // afterwards. An error body that can't be read counts as empty.
    if (status < 200 || status > 299) {
        auto error_body = co_await read_answer_body(std::move(upstream));
        co_return error_response(*deps.log, status,
                                 fmt::format("ChatGPT: {}", codex_error_message(error_body.value_or(""))));
    }
    std::string id = "chatcmpl-" + cache_key;
    // The phone sees the model with its "chatgpt/" prefix, while the request above carries the
    // bare name.
    std::string shown = "chatgpt/" + model;
    if (stream) {
        co_return streamed_answer(deps, std::move(upstream), std::move(id), std::move(shown),
                                  co_await asio::this_coro::executor);
    }
    co_return co_await whole_answer(std::move(deps), std::move(upstream), std::move(id), std::move(shown));
}

}  // namespace orvel
