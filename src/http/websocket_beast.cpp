// The websocket client on Boost.Beast. Every operation on one connection runs
// on that connection's strand, so a read and a write may be awaited from
// different coroutines on a multi-threaded io_context.

#include "http/websocket.hpp"
#include "platform/descriptors.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace orvel::http {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

std::string error_text(const error_code& ec) {
    if (ec == beast::error::timeout) return "timed out";
    return ec.message();
}

bool is_clean_end(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof;
}

// The Host header: the port only when it isn't the scheme's default.
std::string host_header(const WsAddress& address) {
    std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                                                                    : address.host;
    const std::uint16_t usual = address.secure ? 443 : 80;
    if (address.port != usual) host += ":" + std::to_string(address.port);
    return host;
}

// Certificates are checked against the system's roots and the host name;
// the name also goes out as SNI unless it is an IP address.
error_code check_server_name(TlsStream& tls, const std::string& host) {
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
    error_code ec;
    tls.set_verify_mode(ssl::verify_peer, ec);
    if (!ec) tls.set_verify_callback(ssl::host_name_verification(host), ec);
    return ec;
}

template <class Stream>
class BeastWebSocket final : public WebSocket,
                             public std::enable_shared_from_this<BeastWebSocket<Stream>> {
public:
    template <class... Args>
    BeastWebSocket(std::shared_ptr<ssl::context> tls, WsOptions options, Args&&... args)
        : m_tls(std::move(tls)), m_options(std::move(options)), m_ws(std::forward<Args>(args)...) {}

    // TLS (for wss) and the upgrade, bounded together by one deadline.
    Task<WsConnectResult> handshake(WsAddress address) {
        auto self = this->shared_from_this();
        co_return co_await asio::co_spawn(strand(), handshake_on_strand(self, std::move(address)),
                                          asio::use_awaitable);
    }

    Task<Result<WsMessage>> read() override {
        co_return co_await asio::co_spawn(strand(), read_on_strand(this->shared_from_this()),
                                          asio::use_awaitable);
    }

    Task<Result<void>> write_text(std::string text) override {
        co_return co_await asio::co_spawn(
            strand(), write_on_strand(this->shared_from_this(), std::move(text)), asio::use_awaitable);
    }

    Task<void> close() override {
        co_await asio::co_spawn(strand(), close_on_strand(this->shared_from_this()),
                                asio::use_awaitable);
    }

    void abort() override {
        asio::post(strand(), [self = this->shared_from_this()] {
            beast::get_lowest_layer(self->m_ws).close();
        });
    }

private:
    asio::any_io_executor strand() { return m_ws.get_executor(); }

    static Task<WsConnectResult> handshake_on_strand(std::shared_ptr<BeastWebSocket> self,
                                                     WsAddress address) {
        auto& ws = self->m_ws;
        auto& lowest = beast::get_lowest_layer(ws);
        lowest.expires_after(self->m_options.handshake_limit);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            if (auto ec = check_server_name(ws.next_layer(), address.host))
                co_return tl::unexpected(WsConnectFailure{error_text(ec)});
            auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_result);
            if (ec) co_return tl::unexpected(WsConnectFailure{error_text(ec)});
        }
        ws.set_option(websocket::stream_base::timeout{
            websocket::stream_base::none(), websocket::stream_base::none(), false});
        auto headers = self->m_options.headers;
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type answer;
        auto [ec] = co_await ws.async_handshake(answer, host_header(address), address.target,
                                                as_result);
        if (ec) {
            const unsigned status = ec == websocket::error::upgrade_declined ? answer.result_int() : 0;
            co_return tl::unexpected(WsConnectFailure{error_text(ec), status});
        }
        lowest.expires_never();
        // From here on the websocket's own timer bounds only the closing handshake.
        ws.set_option(websocket::stream_base::timeout{
            self->m_options.close_limit, websocket::stream_base::none(), false});
        if (self->m_options.on_frame) {
            auto on_frame = self->m_options.on_frame;
            ws.control_callback([on_frame](websocket::frame_type, beast::string_view) { on_frame(); });
        }
        co_return self;
    }

    static Task<Result<WsMessage>> read_on_strand(std::shared_ptr<BeastWebSocket> self) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await self->m_ws.async_read(buffer, as_result);
        if (ec && is_clean_end(ec)) co_return WsMessage{WsKind::closed, {}};
        if (ec) co_return fail(error_text(ec));
        if (self->m_options.on_frame) self->m_options.on_frame();
        WsMessage message;
        message.kind = self->m_ws.got_text() ? WsKind::text : WsKind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        co_return message;
    }

    static Task<Result<void>> write_on_strand(std::shared_ptr<BeastWebSocket> self, std::string text) {
        self->m_ws.text(true);
        auto [ec, n] = co_await self->m_ws.async_write(asio::buffer(text), as_result);
        if (ec) co_return fail(error_text(ec));
        co_return Result<void>{};
    }

    static Task<void> close_on_strand(std::shared_ptr<BeastWebSocket> self) {
        if (self->m_ws.is_open()) {
            auto [ec] = co_await self->m_ws.async_close(websocket::close_reason{}, as_result);
            (void)ec;  // a peer that never answers the close is dropped all the same
        }
        beast::get_lowest_layer(self->m_ws).close();
    }

    std::shared_ptr<ssl::context> m_tls;  // outlives the stream that uses it
    WsOptions m_options;
    websocket::stream<Stream> m_ws;
};

// Looks the host up within `limit`. The system resolver can't be interrupted,
// so a late answer is simply dropped.
Task<Result<std::vector<tcp::endpoint>>> look_up(std::string host, std::uint16_t port,
                                                 std::chrono::milliseconds limit) {
    struct Lookup {
        explicit Lookup(asio::any_io_executor ex) : resolver(ex), timer(ex) {}
        tcp::resolver resolver;
        asio::steady_timer timer;
        bool done = false;
        error_code ec;
        std::vector<tcp::endpoint> found;
    };
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->timer.expires_after(limit);
    lookup->resolver.async_resolve(
        host, std::to_string(port), [lookup](error_code ec, tcp::resolver::results_type results) {
            lookup->done = true;
            lookup->ec = ec;
            for (const auto& entry : results) lookup->found.push_back(entry.endpoint());
            lookup->timer.cancel();
        });
    co_await lookup->timer.async_wait(as_result);
    if (!lookup->done) {
        lookup->resolver.cancel();
        co_return fail(fmt::format("couldn't look up {}: timed out", host));
    }
    if (lookup->ec) co_return fail(fmt::format("couldn't look up {}: {}", host, lookup->ec.message()));
    // IPv4 first: a broken IPv6 route shouldn't hold up a working IPv4 one.
    std::stable_partition(lookup->found.begin(), lookup->found.end(),
                          [](const tcp::endpoint& e) { return e.address().is_v4(); });
    co_return lookup->found;
}

// Tries each address in turn, each within `limit`; the first that answers wins.
Task<Result<beast::tcp_stream>> connect_first(std::vector<tcp::endpoint> addresses,
                                              std::string host, std::chrono::milliseconds limit) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    std::string last = fmt::format("no address for {}", host);
    for (const auto& address : addresses) {
        stream.expires_after(limit);
        auto [ec] = co_await stream.async_connect(address, as_result);
        if (!ec) {
            stream.expires_never();
            platform::keep_from_children(stream.socket().native_handle());
            // Without it frames only leave later; the connection still works.
            error_code no_delay_failed;
            stream.socket().set_option(tcp::no_delay(true), no_delay_failed);
            co_return std::move(stream);
        }
        last = error_text(ec);
        stream.close();
    }
    co_return fail(last);
}

Result<std::shared_ptr<ssl::context>> make_tls_context(const WsOptions& options) {
    std::shared_ptr<ssl::context> tls;
    // The one step with no form that returns its error.
    try {
        tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
        return fail(fmt::format("couldn't set up TLS: {}", e.code().message()));
    }
    error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return fail(fmt::format("couldn't load the system's certificates: {}", ec.message()));
    if (!options.extra_root_pem.empty()) {
        tls->add_certificate_authority(asio::buffer(options.extra_root_pem), ec);
        if (ec) return fail(fmt::format("bad extra root certificate: {}", ec.message()));
    }
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail(fmt::format("couldn't set up TLS: {}", ec.message()));
    return tls;
}

Task<WsConnectResult> connect_on_strand(WsAddress address, WsOptions options) {
    auto found = co_await look_up(address.host, address.port, options.lookup_limit);
    if (!found) co_return tl::unexpected(WsConnectFailure{found.error()});
    auto tcp = co_await connect_first(std::move(*found), address.host, options.address_limit);
    if (!tcp) co_return tl::unexpected(WsConnectFailure{tcp.error()});

    if (!address.secure) {
        auto socket = std::make_shared<BeastWebSocket<PlainStream>>(nullptr, std::move(options),
                                                                    std::move(*tcp));
        co_return co_await socket->handshake(std::move(address));
    }
    auto tls = make_tls_context(options);
    if (!tls) co_return tl::unexpected(WsConnectFailure{tls.error()});
    std::shared_ptr<BeastWebSocket<TlsStream>> socket;
    // The TLS stream has no constructor that returns its error.
    try {
        socket = std::make_shared<BeastWebSocket<TlsStream>>(*tls, std::move(options), std::move(*tcp), **tls);
    } catch (const boost::system::system_error& e) {
        co_return tl::unexpected(WsConnectFailure{fmt::format("couldn't set up TLS: {}", e.code().message())});
    }
    co_return co_await socket->handshake(std::move(address));
}

}  // namespace

Result<WsAddress> parse_ws_address(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail(parsed.error().message());
    WsAddress address;
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::wss) {
        address.secure = true;
    } else if (scheme != boost::urls::scheme::ws) {
        return fail(fmt::format("unsupported scheme \"{}\"", std::string(parsed->scheme())));
    }
    address.host = parsed->host_address();
    address.port = address.secure ? 443 : 80;
    const auto port_text = parsed->port();
    if (!port_text.empty()) {
        unsigned port = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
            return fail(fmt::format("invalid port {}", std::string(port_text)));
        address.port = static_cast<std::uint16_t>(port);
    }
    address.target = parsed->encoded_target();
    if (address.target.empty() || address.target.front() != '/') address.target.insert(0, "/");
    return address;
}

Task<WsConnectResult> ws_connect(WsAddress address, WsOptions options) {
    // Tried on a request of our own first: Beast throws for a field longer
    // than it can hold, and the upgrade's decorator has no way to say so.
    websocket::request_type trial;
    for (const auto& [name, value] : options.headers) {
        if (!valid_token(name) || !valid_header_value(value))
            co_return tl::unexpected(WsConnectFailure{fmt::format("bad header {}", name)});
        try {
            trial.set(name, value);
        } catch (const std::length_error&) {
            co_return tl::unexpected(WsConnectFailure{fmt::format("header {} is too long", name)});
        }
    }
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(address), std::move(options)),
                                      asio::use_awaitable);
}

}  // namespace orvel::http
