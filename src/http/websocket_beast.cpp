// The websocket client on Boost.Beast. Every operation on one connection runs
// on that connection's strand, so a read and a write may be awaited from
// different coroutines on a multi-threaded io_context.

#include "http/websocket.hpp"
#include "http/awaitable_result.hpp"
#include "platform/descriptors.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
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


// What the tap below has seen; shared by a connection and its tap, touched
// on the connection's strand only.
struct TapState {
    // Pings are withheld from Beast, which would answer each at once, ahead
    // of messages the caller queued before it, and handed here instead.
    std::function<void(std::string)> on_ping;
    // Bytes handed to the transport so far, and who waits for the next ones.
    std::uint64_t written = 0;
    std::function<void()> on_written;

    // The incoming bytes: the upgrade answer up to its blank line, then frames.
    bool in_answer = true;
    int blank_line_matched = 0;
    std::array<unsigned char, 14> header{};
    std::size_t header_have = 0;
    std::size_t header_need = 2;
    std::uint64_t payload_left = 0;
    bool withholding = false;  // the current frame is a ping taken over
    std::string ping_payload;

    // Takes the pings out of `n` bytes just read, compacting the rest in
    // place; gives how many are left, or an error for a ping no peer may send.
    Result<std::size_t> filter(char* data, std::size_t n);

private:
    void header_done();
};

Result<std::size_t> TapState::filter(char* data, std::size_t n) {
    if (!on_ping) return n;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n;) {
        if (in_answer) {
            const char c = data[i++];
            data[kept++] = c;
            const bool next = c == (blank_line_matched % 2 == 0 ? '\r' : '\n');
            blank_line_matched = next ? blank_line_matched + 1 : (c == '\r' ? 1 : 0);
            if (blank_line_matched == 4) in_answer = false;
            continue;
        }
        if (payload_left > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, n - i));
            if (withholding) {
                ping_payload.append(data + i, take);
            } else {
                std::memmove(data + kept, data + i, take);
                kept += take;
            }
            i += take;
            payload_left -= take;
            if (payload_left == 0 && withholding) header_done();
            continue;
        }
        const auto byte = static_cast<unsigned char>(data[i++]);
        header[header_have++] = byte;
        if (header_have == 1) withholding = (byte & 0x0f) == 0x9;
        if (header_have == 2) {
            const unsigned length = byte & 0x7f;
            header_need = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((byte & 0x80) ? 4 : 0);
            if (withholding && length > 125) return fail("bad ping frame");
        }
        if (!withholding) data[kept++] = static_cast<char>(byte);
        if (header_have >= 2 && header_have == header_need) {
            const unsigned length = header[1] & 0x7f;
            std::uint64_t size = length;
            if (length >= 126) {
                size = 0;
                for (std::size_t b = 2; b < (length == 126 ? 4u : 10u); ++b) size = (size << 8) | header[b];
            }
            payload_left = size;
            if (payload_left == 0) {
                header_done();
            } else if (!withholding) {
                header_have = 0;
            }
        }
    }
    return kept;
}

// A frame's header and payload are in; hands over a ping.
void TapState::header_done() {
    if (withholding) {
        const std::size_t need = header_need;
        if (header[1] & 0x80) {  // a peer must not mask, but undo it if it did
            for (std::size_t b = 0; b < ping_payload.size(); ++b)
                ping_payload[b] = static_cast<char>(ping_payload[b] ^ header[need - 4 + b % 4]);
        }
        auto payload = std::move(ping_payload);
        ping_payload.clear();
        on_ping(std::move(payload));
    }
    withholding = false;
    header_have = 0;
}

// A stream layer between Beast's websocket and the transport: it counts the
// bytes written (so a close can tell when its frame has left) and takes the
// pings out of what is read.
template <class Next>
class FrameTap {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameTap(std::shared_ptr<TapState> state, Args&&... args)
        : m_state(std::move(state)), m_next(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    Next& next_layer() noexcept { return m_next; }
    const Next& next_layer() const noexcept { return m_next; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            ReadOp{this, first_buffer(buffers)}, token, m_next);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{this, buffers},
                                                                         token, m_next);
    }

private:
    template <class Buffers>
    static asio::mutable_buffer first_buffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    struct ReadOp {
        FrameTap* tap;
        asio::mutable_buffer into;
        bool started = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            if (started) {
                if (ec || n == 0) return self.complete(ec, 0);
                auto kept = tap->m_state->filter(static_cast<char*>(into.data()), n);
                if (!kept) return self.complete(websocket::error::bad_control_size, 0);
                if (*kept > 0) return self.complete(ec, *kept);
            }
            started = true;  // everything read was pings: read on
            tap->m_next.async_read_some(into, std::move(self));
        }
    };

    template <class Buffers>
    struct WriteOp {
        FrameTap* tap;
        Buffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                return tap->m_next.async_write_some(buffers, std::move(self));
            }
            auto& state = *tap->m_state;
            state.written += n;
            if (n > 0 && state.on_written) state.on_written();
            self.complete(ec, n);
        }
    };

    std::shared_ptr<TapState> m_state;
    Next m_next;
};

template <class Next>
void teardown(beast::role_type role, FrameTap<Next>& tap, error_code& ec) {
    using websocket::teardown;
    teardown(role, tap.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameTap<Next>& tap, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, tap.next_layer(), std::forward<Handler>(handler));
}

using PlainStream = FrameTap<beast::tcp_stream>;
using TlsStream = FrameTap<ssl::stream<beast::tcp_stream>>;
constexpr bool is_tls(const PlainStream*) { return false; }
constexpr bool is_tls(const TlsStream*) { return true; }

// How much one step of a read takes; a long message grows by this much at a time.
constexpr std::size_t k_read_step = 64 * 1024;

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
error_code check_server_name(ssl::stream<beast::tcp_stream>& tls, const std::string& host) {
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
        : m_tls(std::move(tls)), m_options(std::move(options)), m_tap(std::make_shared<TapState>()),
          m_ws(m_tap, std::forward<Args>(args)...) {
        if (m_options.on_ping) {
            m_tap->on_ping = [on_frame = m_options.on_frame, on_ping = m_options.on_ping](std::string payload) {
                if (on_frame) on_frame();
                on_ping(std::move(payload));
            };
        }
    }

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

    Task<Result<void>> write_pong(std::string payload) override {
        co_return co_await asio::co_spawn(
            strand(), pong_on_strand(this->shared_from_this(), std::move(payload)), asio::use_awaitable);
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
        if constexpr (is_tls(static_cast<const Stream*>(nullptr))) {
            auto& tls = ws.next_layer().next_layer();
            if (auto ec = check_server_name(tls, address.host))
                co_return tl::unexpected(WsConnectFailure{error_text(ec)});
            auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, as_result);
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
        // From here on the websocket's own timer bounds the closing handshake, and
        // silence when the caller set an idle limit.
        const auto idle = self->m_options.idle_limit;
        ws.set_option(websocket::stream_base::timeout{
            self->m_options.close_limit,
            idle.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle)
                             : websocket::stream_base::none(),
            idle.count() > 0});
        // Our own limit, in `read`: Beast's would end the whole connection.
        ws.read_message_max(0);
        if (self->m_options.on_frame) {
            auto on_frame = self->m_options.on_frame;
            ws.control_callback([on_frame](websocket::frame_type, beast::string_view) { on_frame(); });
        }
        co_return self;
    }

    // Reads one message a step at a time, so that one over the limit can be
    // dropped as it arrives instead of ending the connection.
    static Task<Result<WsMessage>> read_on_strand(std::shared_ptr<BeastWebSocket> self) {
        auto& ws = self->m_ws;
        const std::uint64_t limit = self->m_options.message_limit;
        std::string data;
        std::vector<char> discard;  // where the rest of a message over the limit goes
        bool over = false;
        do {
            asio::mutable_buffer into;
            std::size_t at = data.size();
            if (!over) {
                const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(k_read_step, limit + 1 - at));
                data.resize(at + room);
                into = asio::buffer(data.data() + at, room);
            } else {
                into = asio::buffer(discard);
            }
            auto [ec, n] = co_await ws.async_read_some(into, as_result);
            if (!over) data.resize(at + n);
            if (ec && is_clean_end(ec)) co_return WsMessage{WsKind::closed, {}};
            if (ec) co_return fail(error_text(ec));
            // A long message still arriving is traffic, not silence.
            if (self->m_options.on_frame) self->m_options.on_frame();
            if (!over && data.size() > limit) {
                over = true;
                data.resize(std::min(data.size(), k_ws_kept_start));
                data.shrink_to_fit();
                discard.resize(k_read_step);
            }
        } while (!ws.is_message_done());
        WsMessage message;
        message.kind = over ? WsKind::too_big : ws.got_text() ? WsKind::text : WsKind::binary;
        message.data = std::move(data);
        co_return message;
    }

    static Task<Result<void>> write_on_strand(std::shared_ptr<BeastWebSocket> self, std::string text) {
        self->m_ws.text(true);
        auto [ec, n] = co_await self->m_ws.async_write(asio::buffer(text), as_result);
        if (ec) co_return fail(error_text(ec));
        co_return Result<void>{};
    }

    static Task<Result<void>> pong_on_strand(std::shared_ptr<BeastWebSocket> self, std::string payload) {
        websocket::ping_data data;
        data.assign(payload.data(), std::min(payload.size(), data.max_size()));
        auto [ec] = co_await self->m_ws.async_pong(data, as_result);
        if (ec) co_return fail(error_text(ec));
        co_return Result<void>{};
    }

    // Beast's close waits for the peer's answering close frame; a peer that
    // has gone silent would hold us for the whole close limit. So we come
    // back as soon as our frame has left (the tap sees it written), and let
    // Beast finish, or its timer drop the connection, behind us.
    static Task<void> close_on_strand(std::shared_ptr<BeastWebSocket> self) {
        auto& ws = self->m_ws;
        if (!ws.is_open()) {
            beast::get_lowest_layer(ws).close();
            co_return;
        }
        auto& tap = *self->m_tap;
        const std::uint64_t before = tap.written;
        auto timer = std::make_shared<asio::steady_timer>(self->strand(), self->m_options.close_limit);
        auto finished = std::make_shared<bool>(false);
        tap.on_written = [timer] { timer->cancel(); };
        ws.async_close(websocket::close_reason{}, [self, timer, finished](error_code) {
            *finished = true;
            timer->cancel();
        });
        while (tap.written == before && !*finished && timer->expiry() > asio::steady_timer::clock_type::now())
            co_await timer->async_wait(as_result);
        tap.on_written = nullptr;
        if (tap.written == before && !*finished) beast::get_lowest_layer(ws).close();
    }

    std::shared_ptr<ssl::context> m_tls;  // outlives the stream that uses it
    WsOptions m_options;
    std::shared_ptr<TapState> m_tap;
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
