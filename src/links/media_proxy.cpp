#include "links/media_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "http/client.hpp"
#include "http/sign_in_callback.hpp"
#include "api/guard.hpp"
#include "app/settings_store.hpp"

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

// The phone's body handed on to the tool while it arrives, so an upload of any
// size holds no more than the pieces in flight. The client pulls the pieces on
// the handler's executor (the connection's strand), so nothing here is shared
// across threads.
class PassedOnBody final : public http::BodySource {
public:
    PassedOnBody(std::shared_ptr<http::BodyStream> from, std::string first, asio::any_io_executor ex)
        : m_from(std::move(from)), m_first(std::move(first)), m_read_done(std::move(ex)) {}

    std::optional<std::uint64_t> length() const override { return m_from->length(); }

    Task<Result<std::optional<std::string>>> next() override {
        if (m_first) co_return std::exchange(m_first, std::nullopt);
        if (m_answered) co_return fail("the tool answered before it took the whole upload");
        m_reading = true;
        auto piece = co_await m_from->next();
        m_reading = false;
        m_read_done.cancel();
        if (!piece) m_phone_failure = piece.error();
        co_return piece;
    }

    // Waits for a read of the phone's body still in progress, then takes no
    // more: once the handler has answered, the connection is the server's
    // again, and two reads on one socket would tear the bytes apart. A read
    // ends by itself within the server's limit for a stalled body.
    Task<void> settle() {
        while (m_reading) {
            m_read_done.expires_at(asio::steady_timer::time_point::max());
            co_await m_read_done.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        m_answered = true;
    }

    // Whether the tool has been handed a byte: the client asks for the first
    // piece only once the connection is up.
    bool started() const { return !m_first; }
    // Why the phone's body broke off, if it did.
    const std::optional<std::string>& phone_failure() const { return m_phone_failure; }

private:
    std::shared_ptr<http::BodyStream> m_from;
    std::optional<std::string> m_first;  // read ahead to learn whether a body came at all
    asio::steady_timer m_read_done;
    bool m_reading = false;
    bool m_answered = false;
    std::optional<std::string> m_phone_failure;
};

// What the tool is sent as the body: the whole of a small body (one that came
// in its first piece) or of none, as before; a larger one passed on as it
// arrives.
struct ToolBody {
    std::string whole;
    std::shared_ptr<PassedOnBody> passed_on;
};

Task<Result<ToolBody>> take_body(std::shared_ptr<http::BodyStream> stream, std::string method) {
    // A HEAD's body, if one came, would only be thrown away by the tool.
    if (!stream || method == "HEAD") co_return ToolBody{};
    auto first = co_await stream->next();
    if (!first) co_return tl::unexpected(first.error());
    if (!*first) co_return ToolBody{};
    auto length = stream->length();
    if (length && *length == (*first)->size()) co_return ToolBody{std::move(**first), nullptr};
    auto ex = co_await asio::this_coro::executor;
    co_return ToolBody{{}, std::make_shared<PassedOnBody>(std::move(stream), std::move(**first), std::move(ex))};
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

std::string upload_stopped_text(std::string_view reason) {
    return fmt::format("The upload stopped arriving: {}", reason);
}

std::string tool_broke_off_text(std::uint16_t port, std::string_view reason) {
    return fmt::format("The AI tool on port {} broke off while taking the upload: {}", port, reason);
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

std::optional<std::string> redirect_on_tool(std::uint16_t port, std::string_view from, std::string_view location) {
    auto reference = boost::urls::parse_uri_reference(location);
    if (!reference) return std::nullopt;
    boost::urls::url next;
    if (reference->has_scheme()) {
        next = *reference;
    } else if (!reference->has_authority() && reference->encoded_path().starts_with('/')) {
        // Taken as the tool wrote it: resolving normalizes the path, and
        // "/a%2Fb" would become another path, "/a/b".
        next = boost::urls::url(fmt::format("http://127.0.0.1:{}", port));
        next.set_encoded_path(reference->encoded_path());
        if (reference->has_query()) next.set_encoded_query(reference->encoded_query());
    } else {
        auto base = boost::urls::parse_uri(from);
        if (!base || !boost::urls::resolve(*base, *reference, next)) return std::nullopt;
    }
    // The tool's own address as we call it, and nothing that only looks like
    // it: "localhost" may be another program on IPv6, a name may be anyone.
    if (next.scheme_id() != boost::urls::scheme::http || next.has_userinfo()) return std::nullopt;
    if (next.host_type() != boost::urls::host_type::ipv4 || next.host_ipv4_address().to_uint() != 0x7f000001)
        return std::nullopt;
    if (!next.has_port() || next.port() != std::to_string(port)) return std::nullopt;
    next.remove_fragment();
    return std::string(next.buffer());
}

namespace {

// The request a redirect on the tool asks for, as browsers make it: a 303,
// and a POST's 301 or 302, become a GET without a body; a 307 and a 308 go
// again as they were. None when the body is needed again and is gone: it was
// passed on as it arrived.
std::optional<http::ClientRequest> redirected(const http::ClientRequest& sent, int status, std::string url,
                                              bool body_passed_on) {
    http::ClientRequest next = sent;
    next.url = std::move(url);
    bool as_get = status == 303 || (sent.method == "POST" && (status == 301 || status == 302));
    if (!as_get && body_passed_on) return std::nullopt;
    if (as_get) {
        if (next.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.body_source = nullptr;
        next.headers.remove("content-type");
    }
    return next;
}

// The tool's answer, its redirects on the tool itself followed: the address
// they name is one the phone can't reach. One that leaves the tool is the
// phone's to follow or not, never ours (it could lead this PC's loopback
// trust anywhere).
Task<Result<std::shared_ptr<http::ResponseStream>>> open_on_tool(std::shared_ptr<http::Client> client,
                                                                std::uint16_t port, http::ClientRequest out,
                                                                std::shared_ptr<PassedOnBody> passed_on) {
    for (int followed = 0;; ++followed) {
        http::ClientRequest sent = out;
        auto opened = co_await client->open(std::move(out));
        if (passed_on) co_await passed_on->settle();
        if (!opened) co_return tl::unexpected(opened.error());
        std::shared_ptr<http::ResponseStream> tool = std::move(*opened);
        int status = tool->status();
        auto location = tool->headers().get("location");
        if (followed == k_tool_redirects || status < 300 || status > 399 || status == 304 || !location)
            co_return tool;
        auto target = redirect_on_tool(port, sent.url, *location);
        if (!target) co_return tool;
        auto next = redirected(sent, status, std::move(*target), passed_on != nullptr);
        if (!next) co_return tool;
        out = std::move(*next);
    }
}

}  // namespace

Task<http::Reply> any_media_tool(LinksDeps deps, http::Request request) {
    auto port = parse_tool_port(request.params["port"]);
    if (!port) co_return http::text_response(400, "The port in the path isn't a number from 0 to 65535.");
    if (!tool_port_allowed(*port, deps.settings->snapshot().port))
        co_return error_response(*deps.log, 400, k_not_a_tool);

    http::ClientRequest out;
    out.method = request.method;
    out.url = tool_address(*port, request.path, request.query);
    if (request.method == "POST" && out.url.substr(0, out.url.find('?')).ends_with("prompt")) {
        auto ex = co_await asio::this_coro::executor;
        start_following(deps.log, deps.media_apps, *port, std::move(ex));
    }
    // Only the body's type goes along: the phone's access code and device
    // headers are for this PC, not for the tool.
    if (auto type = request.headers.get("content-type")) out.headers.add("content-type", std::string(*type));
    // A proxy says so: whatever listens on that port (another program's API,
    // another copy of this one) then knows the request isn't a program's on
    // this PC, though it comes from loopback.
    out.headers.add("via", std::string(k_media_tool_via));
    auto taken = co_await take_body(request.body_stream, request.method);
    if (!taken) co_return error_response(*deps.log, 400, upload_stopped_text(taken.error()));
    // A request from within the program (no stream) brings its body whole.
    out.body = request.body_stream ? std::move(taken->whole) : std::move(request.body);
    std::shared_ptr<PassedOnBody> passed_on = taken->passed_on;
    out.body_source = passed_on;
    out.timeout = k_media_tool_limit;
    // Redirects are followed below, and only on the tool itself.
    out.follow_redirects = false;
    auto opened = co_await open_on_tool(deps.client, *port, std::move(out), passed_on);
    if (!opened) {
        if (!passed_on || !passed_on->started()) co_return http::text_response(502, std::string(k_nothing_on_port));
        if (auto broke = passed_on->phone_failure())
            co_return error_response(*deps.log, 400, upload_stopped_text(*broke));
        co_return error_response(*deps.log, 502, tool_broke_off_text(*port, opened.error()));
    }

    std::shared_ptr<http::ResponseStream> tool = std::move(*opened);
    http::Streamed answer;
    answer.status = tool->status() >= 100 && tool->status() <= 999 ? tool->status() : 502;
    if (auto type = tool->headers().get("content-type")) answer.headers.set("content-type", std::string(*type));
    // A redirect that leaves the tool is the phone's to follow if it wants
    // to: it needs where to. One that couldn't go out as it is would spoil
    // the whole answer.
    if (auto location = tool->headers().get("location"); location && http::valid_header_value(*location))
        answer.headers.set("location", std::string(*location));
    answer.producer = [tool](std::shared_ptr<http::StreamSink> sink) { return relay_tool_body(tool, std::move(sink)); };
    co_return answer;
}

}  // namespace orvel
