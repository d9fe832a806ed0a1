#include "links/media_proxy.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "api/guard.hpp"
#include "app/state.hpp"
#include "backends/chatgpt/callback.hpp"

namespace orvel {
namespace {

// Relays the tool's body piece by piece: only what is in flight is held.
Task<void> relay_tool_body(std::shared_ptr<http::ResponseStream> tool, std::shared_ptr<http::StreamSink> sink) {
    while (true) {
        auto piece = co_await tool->next();
        // The tool broke off (or the time ran out): the phone must see a
        // cut-off body, not one that looks complete.
        if (!piece) throw http::StreamCut(piece.error());
        if (!*piece) co_return;
        bool written = co_await sink->write(std::move(**piece));
        if (!written) co_return;
    }
}

}  // namespace

std::optional<std::uint16_t> parse_tool_port(std::string_view text) {
    auto value = parse_plain_number(text, 65535);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool tool_port_allowed(std::uint16_t port, std::uint16_t api_port) {
    // A sign-in listener takes whatever reaches it for the browser's
    // redirect: a phone must not be able to answer a sign-in in its place.
    return port >= 1024 && port != api_port && !sign_in_listens_on(port);
}

std::string tool_address(std::uint16_t port, std::string_view path, std::string_view query) {
    std::string prefix = fmt::format("/v1/orvel/media/tool/{}", port);
    std::string_view rest = "/";
    if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')
        rest = path.substr(prefix.size());
    std::string address = fmt::format("http://127.0.0.1:{}{}", port, rest);
    if (!query.empty()) address += fmt::format("?{}", query);
    return address;
}

Task<http::Reply> any_media_tool(std::shared_ptr<AppState> state, std::shared_ptr<MediaApps> apps,
                                 http::Request request) {
    if (auto refused = co_await check_access(state, request.headers, std::string(labels::media)))
        co_return std::move(*refused);
    auto port = parse_tool_port(request.params["port"]);
    if (!port) co_return http::text_response(400, "The port in the path isn't a number from 0 to 65535.");
    if (!tool_port_allowed(*port, state->settings().snapshot().port))
        co_return error_response(*state, 400, k_not_a_tool);

    http::ClientRequest out;
    out.method = request.method;
    out.url = tool_address(*port, request.path, request.query);
    if (request.method == "POST" && out.url.substr(0, out.url.find('?')).ends_with("prompt")) {
        auto ex = co_await asio::this_coro::executor;
        start_following(state, apps, *port, std::move(ex));
    }
    // Only the body's type goes along: the phone's access code and device
    // headers are for this PC, not for the tool.
    if (auto type = request.headers.get("content-type")) out.headers.add("content-type", std::string(*type));
    out.body = std::move(request.body);
    out.timeout = k_media_tool_limit;
    auto opened = co_await state->client->open(std::move(out));
    if (!opened) co_return http::text_response(502, std::string(k_nothing_on_port));

    std::shared_ptr<http::ResponseStream> tool = std::move(*opened);
    http::Streamed answer;
    answer.status = tool->status() >= 100 && tool->status() <= 999 ? tool->status() : 502;
    if (auto type = tool->headers().get("content-type")) answer.headers.set("content-type", std::string(*type));
    answer.producer = [tool](std::shared_ptr<http::StreamSink> sink) { return relay_tool_body(tool, std::move(sink)); };
    co_return answer;
}

}  // namespace orvel
