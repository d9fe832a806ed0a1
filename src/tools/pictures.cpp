/*
 * Gets a picture for a prompt as Base64 text, from the phone if it has polled lately, and from
 * ChatGPT if it hasn't or if it fails. The phone's way lists a request in the shared
 * PictureRequests and waits for its answer; ChatGPT's way opens a stream and reads events until a
 * picture is complete. For an agent, make_image wraps this: it reads the source files, has the
 * picture made, decodes the text and saves the bytes. Failures travel as texts, because they end
 * up in front of a person or joined into one message.
 */
#include "tools/pictures.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "http/reason.hpp"
#include "platform/atomic_file.hpp"
#include "platform/plain_file.hpp"
#include "app/orvel_folders.hpp"
#include "app/activity_log.hpp"
#include "app/model_registry.hpp"
#include "backends/chatgpt/chat.hpp"
#include "backends/chatgpt/events.hpp"
#include "backends/chatgpt/token.hpp"
#include "backends/chatgpt/upstream.hpp"
#include "tools/new_file.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

constexpr std::string_view k_picture_instructions =
    "Create the picture described with the image generation tool. No text reply is needed.";
constexpr std::size_t k_prompt_log_chars = 120;

// The first enabled ChatGPT model of the list, without its "chatgpt/".
std::string picture_model(ModelRegistry& models) {
    for (const auto& entry : models.list()) {
        if (entry.backend != "chatgpt" || !entry.enabled) continue;
        std::string_view id = entry.id;
        // The prefix is 8 characters long; an id without it is used as it stands.
        if (id.starts_with("chatgpt/")) id.remove_prefix(8);
        return std::string(id);
    }
    return std::string(k_fallback_picture_model);
}

std::string status_text(int status) {
    auto reason = http::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Reads the stream until it ends; gives the first picture it carried.
Task<Result<std::string>> first_picture(std::unique_ptr<http::ResponseStream> upstream) {
    auto reader = std::make_shared<CodexReader>();
    reader->upstream = std::move(upstream);
    std::optional<std::string> picture;
    // Only a completed or failed event ends the loop, and other kinds are passed over, so
    // next_codex_event has to report a stream that breaks off as one of those two.
    while (true) {
        CodexEvent event = co_await next_codex_event(reader);
        if (event.kind == CodexEvent::Kind::picture) {
            // The first picture is kept and later ones are dropped, but reading goes on, as the
            // stream can still fail.
            if (!picture) picture = std::move(event.text);
        } else if (event.kind == CodexEvent::Kind::failed) {
            // A failure discards a picture that has already arrived.
            co_return fail(std::move(event.text));
        } else if (event.kind == CodexEvent::Kind::completed) {
            break;
        }
    }
    if (!picture) co_return fail("ChatGPT made no picture for that");
    co_return std::move(*picture);
}

// Two pictures in the same millisecond get the same name here; save_new_file then numbers the
// second.
std::string phone_picture_name(std::int64_t now) { return fmt::format("phone-{}.png", now); }

}  // namespace

// Looks at the Base64 text itself, so nothing needs decoding. The data must begin at the first
// character, without a data address in front. Text with neither prefix, empty text included,
// counts as PNG.
std::string_view picture_media_type(std::string_view base64) {
    if (base64.starts_with("/9j/")) return "image/jpeg";
    if (base64.starts_with("UklG")) return "image/webp";
    return "image/png";
}

json picture_input_part(std::string_view picture) {
    // "data:image/png;base64,AAAA" is cut after the 7 characters of the marker, leaving "AAAA".
    // The media type named in front is dropped and worked out again from the data. Bare Base64 has
    // no comma, so it can't match by accident.
    auto marker = picture.find("base64,");
    std::string data = trim(marker == std::string_view::npos ? picture : picture.substr(marker + 7));
    std::string address = fmt::format("data:{};base64,{}", picture_media_type(data), data);
    return {{"image_url", std::move(address)}, {"type", "input_image"}};
}

// Puts the prompt and then the pictures, in their given order, into a single user message.
// tool_choice names the image tool instead of leaving the choice to the model, and `stream` must
// stay true because first_picture reads the answer as events.
json picture_request_body(const std::string& model, const std::string& prompt, const std::vector<std::string>& pictures,
                          const std::string& cache_key) {
    // Spelled out as an array because bare braces around a single object can be taken for the
    // object alone.
    json parts = json::array({{{"text", prompt}, {"type", "input_text"}}});
    for (const auto& picture : pictures) parts.push_back(picture_input_part(picture));
    json message = {{"content", std::move(parts)}, {"role", "user"}, {"type", "message"}};
    return {{"include", json::array()},
            {"input", json::array({std::move(message)})},
            {"instructions", k_picture_instructions},
            {"model", model},
            {"parallel_tool_calls", false},
            {"prompt_cache_key", cache_key},
            {"store", false},
            {"stream", true},
            {"tool_choice", {{"type", "image_generation"}}},
            {"tools", json::array({{{"size", "auto"}, {"type", "image_generation"}}})}};
}

Task<Result<std::string>> chatgpt_picture(ToolsDeps deps, std::string prompt, std::vector<std::string> pictures) {
    auto tokens = co_await chatgpt_access_token(deps.chatgpt);
    if (!tokens) co_return fail(tokens.error());
    // Twelve random bytes make 16 characters of Base64. The key is new for each picture, and the
    // body and the request must carry the same one.
    std::string cache_key = base64url_encode(random_bytes(12));
    json body = picture_request_body(picture_model(*deps.models), prompt, pictures, cache_key);
    http::ClientRequest request = codex_request(*deps.endpoints, *tokens, body, cache_key);
    // A stream that stalls must not hold the agent's call for good.
    request.timeout = k_chatgpt_picture_limit;
    auto opened = co_await deps.client->open(std::move(request));
    if (!opened) co_return fail(fmt::format("Couldn't reach ChatGPT: {}", opened.error()));
    std::unique_ptr<http::ResponseStream> upstream = std::move(*opened);
    int status = upstream->status();
    if (status < 200 || status > 299) {
        // The reason for a refusal is in the body, so it is read before giving up. If that fails
        // as well, the message has just the status.
        auto error_body = co_await read_answer_body(std::move(upstream));
        co_return fail(fmt::format("ChatGPT {}: {}", status_text(status),
                                   shorten(decode_lossy(error_body.value_or("")), k_upstream_error_text_chars)));
    }
    co_return co_await first_picture(std::move(upstream));
}

Task<Result<std::string>> ask_phone_for_picture(std::shared_ptr<Clock> clock,
                                                std::shared_ptr<PictureRequests> requests, std::string prompt,
                                                std::vector<std::string> pictures) {
    // Fails at once for a direct caller too, instead of waiting five minutes for a phone that
    // isn't polling.
    if (clock->now_ms() - requests->last_poll() > k_phone_open_ms)
        co_return fail("Orvel isn't open on Zad's phone, so it can't draw it either");
    auto ex = co_await asio::this_coro::executor;
    auto waiting = requests->add(std::move(prompt), std::move(pictures), clock->now_ms(), ex);
    // A call abandoned mid-wait (the server stops) takes its request out too,
    // so the phone is never asked for a picture that nobody waits for.
    struct Removal {
        // Holds its own copies, so the destructor can still take the request out while the
        // coroutine's frame is being torn down.
        std::shared_ptr<PictureRequests> requests;
        PictureRequests::Waiting waiting;
        bool done = false;
        ~Removal() {
            if (!done) requests->remove(waiting);
        }
    } removal{requests, waiting};
    auto given = co_await receive_within<Result<std::string>>(waiting.answer, clock, k_phone_picture_wait_ms);
    // From here the request is taken out by hand, because the destructor would throw away an
    // answer that remove gives back.
    removal.done = true;
    // The phone's answer can land just as the wait runs out. The phone has then been told it was
    // taken, so it must be used: with no `given`, this late one becomes the answer.
    auto late = requests->remove(waiting);
    std::optional<Result<std::string>> answer = given ? std::move(given) : std::move(late);
    if (!answer) co_return fail("the phone didn't send the picture back in time");
    if (!*answer) co_return fail(answer->error());
    // The copy in the created folder is an extra: text that doesn't decode or a save that fails
    // leaves the result as it is, and the caller still gets the phone's text.
    if (auto bytes = base64_decode(trim(**answer), Base64Form::padded)) {
        auto keep_copy = [bytes = std::move(*bytes), name = phone_picture_name(clock->now_ms())] {
            (void)save_new_file(created_dir(), name, bytes);
        };
        co_await run_blocking(std::move(keep_copy));
    }
    co_return std::move(**answer);
}

// "Token expired " and "Try later." give "Token expired. Try later."; a blank `first` gives `next`
// alone, without a leading stop or space.
std::string then_sentence(std::string_view first, std::string_view next) {
    std::string joined = trim(first);
    // An upstream's text may end in a question, an exclamation or an ellipsis too.
    const bool ended = joined.ends_with('.') || joined.ends_with('!') || joined.ends_with('?') ||
                       joined.ends_with("\u2026");
    if (!joined.empty() && !ended) joined += '.';
    if (!joined.empty()) joined += ' ';
    joined += next;
    return joined;
}

Task<Result<std::string>> make_picture(ToolsDeps deps, std::shared_ptr<PictureRequests> requests, std::string prompt,
                                       std::vector<std::string> pictures) {
    // Read once and kept, because the phone's attempt can take minutes and the closing message
    // must match the choice made here.
    bool phone_open = deps.clock->now_ms() - requests->last_poll() < k_phone_open_ms;
    if (phone_open) {
        // The prompt and pictures go in as copies, since ChatGPT needs them if the phone fails.
        // Every phone failure, a timeout as much as a refusal, leads on to ChatGPT, so one call
        // can last through both waits.
        auto from_phone = co_await ask_phone_for_picture(deps.clock, requests, prompt, pictures);
        if (from_phone) co_return from_phone;
        deps.log->info(fmt::format("The phone couldn't make the picture ({}); trying this PC", from_phone.error()));
    }
    auto made = co_await chatgpt_picture(deps, std::move(prompt), std::move(pictures));
    if (made) co_return made;
    // A phone that was open has been asked and has failed by now, as its success returned above.
    if (phone_open) co_return fail(then_sentence(made.error(), "The phone couldn't make it either."));
    co_return fail(then_sentence(made.error(), "Orvel isn't open on Zad's phone, so it couldn't make it there either."));
}

namespace {

// The agent's files as Base64, or the failure for the first unreadable one.
Result<std::vector<std::string>> read_source_pictures(const std::vector<std::string>& paths) {
    std::vector<std::string> pictures;
    for (const auto& path : paths) {
        // The agent may name a link to its picture; never a pipe or a device.
        auto bytes = platform::read_plain_file(path, k_source_picture_limit, platform::LastLink::follow);
        if (!bytes) return fail(fmt::format("Couldn't read {}: {}", path, bytes.error()));
        pictures.push_back(base64_encode(*bytes));
    }
    return pictures;
}

// Writes the picture where the agent asked (replacing what is there), or
// under a new name in the created folder.
Result<std::filesystem::path> save_picture(const std::string& save_to, std::string_view bytes, std::int64_t now) {
    // Blank text counts as no place given, which is also how a missing or non-text save_to reads.
    if (!trim(save_to).empty()) {
        std::filesystem::path target(save_to);
        auto written = platform::write_file_atomic(target, bytes);
        if (!written) return fail(fmt::format("Couldn't save to {}: {}", save_to, written.error()));
        return target;
    }
    auto folder = created_dir();
    auto saved = save_new_file(folder, fmt::format("agent-{}.png", now), bytes);
    if (!saved) return fail(fmt::format("Couldn't save to {}: {}", (folder / fmt::format("agent-{}.png", now)).string(),
                                        saved.error()));
    return saved;
}

}  // namespace

// Checks the prompt and reads the source files before anything is logged or asked for, so a bad
// argument costs no picture. Each failure on the way becomes a tool failure with its text.
Task<ToolResult> make_image(ToolsDeps deps, std::shared_ptr<PictureRequests> requests, json arguments) {
    std::string prompt = trim(text_argument(arguments, "prompt"));
    if (prompt.empty()) co_return tool_failure("Say what to draw in prompt.");
    // The job owns its paths, as the later save job owns its bytes, so neither refers to this
    // coroutine's variables while it runs.
    auto read_job = [paths = text_list_argument(arguments, "images")] { return read_source_pictures(paths); };
    auto pictures = co_await run_blocking(std::move(read_job));
    if (!pictures) co_return tool_failure(pictures.error());
    deps.log->add("in", fmt::format("An agent asked for a picture: {}", shorten(prompt, k_prompt_log_chars)));
    auto made = co_await make_picture(deps, requests, prompt, std::move(*pictures));
    if (!made) co_return tool_failure(made.error());
    // The text may still be invalid here, since ask_phone_for_picture passes on what it couldn't
    // decode.
    auto bytes = base64_decode(trim(*made), Base64Form::padded);
    if (!bytes) co_return tool_failure("The picture came back unreadable: not valid padded Base64");
    auto save_job = [save_to = text_argument(arguments, "save_to"), bytes = std::move(*bytes),
                     now = deps.clock->now_ms()] { return save_picture(save_to, bytes, now); };
    auto saved = co_await run_blocking(std::move(save_job));
    if (!saved) co_return tool_failure(saved.error());
    co_return tool_success(fmt::format("Saved the picture to {}", saved->string()));
}

}  // namespace orvel::tools
