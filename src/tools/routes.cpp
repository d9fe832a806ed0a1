/*
 * Turns HTTP requests into calls on the shared ToolsContext and the results into replies. The
 * picture routes meet in its request list: post_image may wait there for the phone,
 * get_pictures_wanted hands the request out, and post_pictures_done delivers the answer that lets
 * post_image go on. The phone's polls also decide whether it is asked at all.
 */
#include "tools/routes.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/json_rpc.hpp"
#include "http/local_caller.hpp"
#include "api/guard.hpp"
#include "app/activity_log.hpp"
#include "core/clock.hpp"
#include "tools/pictures.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

constexpr std::size_t k_asked_prompt_log_chars = 120;

// What the picture route was asked: the prompt and the pictures to work from.
struct PictureAsk {
    std::string prompt;
    std::vector<std::string> pictures;
};

// A body that isn't a JSON object is itself the prompt, even if it is valid JSON such as 42.
// {"prompt": "a fox", "image": "A", "images": ["B", 3]} gives "a fox" with the pictures A and B.
PictureAsk read_picture_ask(const std::string& text) {
    auto parsed = http::parse_json_within(text, http::k_json_item_limit);
    if (!parsed || !parsed->is_object()) return {text, {}};
    PictureAsk ask;
    auto prompt = parsed->find("prompt");
    // Without a text prompt the object's whole text is used; an empty "prompt" stays empty and
    // post_image refuses it.
    ask.prompt = prompt != parsed->end() && prompt->is_string() ? prompt->get<std::string>() : text;
    auto image = parsed->find("image");
    if (image != parsed->end() && image->is_string()) ask.pictures.push_back(image->get<std::string>());
    for (auto& picture : text_list_argument(*parsed, "images")) ask.pictures.push_back(std::move(picture));
    return ask;
}

}  // namespace

Task<http::Reply> post_tools_mcp(std::shared_ptr<ToolsContext> tools, http::Request request) {
    auto answer = co_await serve_tools_mcp(tools, decode_lossy(request.body));
    co_return http::rpc_http_answer(std::move(answer), 202);
}

Task<http::Reply> get_pictures_wanted(std::shared_ptr<ToolsContext> tools, http::Request) {
    std::int64_t now = tools->deps.clock->now_ms();
    // Noted on each poll, even when nothing is wanted, because this is what makes the phone count
    // as open.
    tools->pictures->polled(now);
    co_return http::json_response(200, {{"wanted", tools->pictures->hand_out(now)}});
}

Task<http::Reply> post_pictures_done(std::shared_ptr<ToolsContext> tools, http::Request request) {
    const json& body = request.json;
    // A value that isn't text reads as missing, so a null "image" still lets "error" be used.
    auto text_field = [&](std::string_view key) -> std::optional<std::string> {
        auto it = body.is_object() ? body.find(key) : body.end();
        if (!body.is_object() || it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // An image wins over an error. A body with neither still answers the request, as a failure, so
    // the waiter can move on to ChatGPT at once.
    Result<std::string> picture = fail("the phone made no picture");
    if (auto image = text_field("image")) picture = std::move(*image);
    else if (auto error = text_field("error")) picture = fail(std::move(*error));
    auto taken = tools->pictures->answer(json_text_or(body, "id"), std::move(picture));
    // An id no longer listed, answered before or given up on, is no error: the phone gets 200 with
    // "taken" false.
    co_return http::json_response(200, {{"taken", taken.value_or(false)}});
}

Task<http::Reply> post_image(std::shared_ptr<ToolsContext> tools, http::Request request) {
    PictureAsk ask = read_picture_ask(decode_lossy(request.body));
    if (trim(ask.prompt).empty())
        co_return error_response(*tools->deps.log, 400, "Say what to draw: send the prompt as the body.");
    tools->deps.log->add(
        "in", fmt::format("Picture asked for on this PC: {}", shorten(ask.prompt, k_asked_prompt_log_chars)));
    auto made = co_await make_picture(tools->deps, tools->pictures, std::move(ask.prompt), std::move(ask.pictures));
    // 502, since it is the phone or ChatGPT behind this route that failed and not the request.
    if (!made) co_return error_response(*tools->deps.log, 502, made.error());
    auto bytes = base64_decode(trim(*made), Base64Form::padded);
    if (!bytes)
        co_return error_response(*tools->deps.log, 502, "The picture came back unreadable: not valid padded Base64");
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "image/png");
    response.body = std::move(*bytes);
    co_return response;
}

}  // namespace orvel::tools
