// The loopback replay client on Boost.Beast. A small client of its own rather
// than the shared one: it never goes through a proxy, and it sees the chunk
// boundaries of the answer, which a general client smooths away.

#include "http/loopback.hpp"

#include <array>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/awaitable_result.hpp"
#include "platform/descriptors.hpp"

namespace orvel::http {

void StopSwitch::stop() {
    std::function<void()> action;
    {
        std::lock_guard guard(m_lock);
        if (m_stopped) return;
        m_stopped = true;
        action = std::move(m_action);
    }
    if (action) action();
}

bool StopSwitch::stopped() const {
    std::lock_guard guard(m_lock);
    return m_stopped;
}

void StopSwitch::on_stop(std::function<void()> action) {
    {
        std::lock_guard guard(m_lock);
        if (!m_stopped) {
            m_action = std::move(action);
            return;
        }
    }
    action();
}

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;


Result<bhttp::request<bhttp::string_body>> build_request(const LoopbackRequest& request) {
    if (!valid_token(request.method)) return fail("bad method " + request.method);
    bhttp::request<bhttp::string_body> out;
    out.method_string(request.method);
    out.target(request.target);
    out.version(11);
    out.set(bhttp::field::host, "127.0.0.1:" + std::to_string(request.port));
    for (const auto& [name, value] : request.headers) {
        if (!valid_token(name) || !valid_header_value(value)) return fail("bad value for header " + name);
        // Beast throws for a field longer than it can hold; the value may be
        // the relay's, so that is an answer, not an end of the task.
        try {
            out.set(name, value);
        } catch (const std::length_error&) {
            return fail("header " + name + " is too long");
        }
    }
    if (!request.body.empty()) {
        out.body() = request.body;
        out.prepare_payload();
    }
    return out;
}

LoopbackHead head_of(const bhttp::response_parser<bhttp::buffer_body>& parser) {
    LoopbackHead head;
    head.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get())
        head.headers.add(std::string(field.name_string()), std::string(field.value()));
    return head;
}

// One replay's connection and the reader of its answer, shared by the
// coroutines that read it.
struct Replay {
    explicit Replay(asio::any_io_executor ex) : stream(ex) {}
    ~Replay() { close(); }

    // The end leaves the registry before the socket closes: the port is free
    // again only after that.
    void close() {
        own_end.release();
        stream.close();
    }

    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::buffer_body> parser;
    OwnConnection own_end;
};

// Binds the socket to a port of the system's choice and registers that end
// before connecting, so the server finds it whenever it accepts.
Result<void> bind_own_end(Replay& replay, const tcp::endpoint& server, std::shared_ptr<OwnConnections> own) {
    boost::system::error_code ec;
    auto& socket = replay.stream.socket();
    socket.open(server.protocol(), ec);
    if (!ec) platform::keep_from_children(socket.native_handle());
    if (!ec) socket.bind(tcp::endpoint(server.address(), 0), ec);
    tcp::endpoint local;
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) return fail(ec.message());
    replay.own_end = OwnConnection(std::move(own), local);
    return {};
}

// Reads the body to its end, handing on whole chunks, or what each read gives
// for a body that isn't chunked.
Task<void> read_body(std::shared_ptr<Replay> replay, std::function<void(std::string)> on_piece,
                     std::shared_ptr<StopSwitch> stop) {
    auto& parser = replay->parser;
    std::array<char, 16 * 1024> scratch;
    while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [ec, n] = co_await bhttp::async_read_some(replay->stream, replay->buffer, parser, as_result);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec || stop->stopped()) co_return;
        const std::size_t got = scratch.size() - parser.get().body().size;
        if (got > 0) on_piece(std::string(scratch.data(), got));
    }
}

Task<Result<void>> call_on_strand(LoopbackRequest request, std::function<void(LoopbackHead)> on_head,
                                  std::function<void(std::string)> on_piece,
                                  std::shared_ptr<StopSwitch> stop) {
    auto message = build_request(request);
    if (!message) co_return tl::unexpected(message.error());

    auto ex = co_await asio::this_coro::executor;
    auto replay = std::make_shared<Replay>(ex);
    auto& stream = replay->stream;
    // Weak: the parser below holds on to this frame's chunk callback, so it
    // must not outlive the frame.
    stop->on_stop([ex, weak = std::weak_ptr<Replay>(replay)] {
        asio::post(ex, [weak] {
            if (auto alive = weak.lock()) alive->close();
        });
    });
    if (stop->stopped()) co_return fail("stopped");

    const tcp::endpoint server(asio::ip::address_v4::loopback(), request.port);
    if (request.own) {
        auto bound = bind_own_end(*replay, server, std::move(request.own));
        if (!bound) co_return tl::unexpected(bound.error());
    }
    auto [connect_error] = co_await stream.async_connect(server, as_result);
    if (connect_error) co_return fail(connect_error.message());
    platform::keep_from_children(stream.socket().native_handle());
    // Without it the pieces of a stream only leave later; the exchange still works.
    boost::system::error_code no_delay_failed;
    stream.socket().set_option(tcp::no_delay(true), no_delay_failed);
    auto [write_error, written] = co_await bhttp::async_write(stream, *message, as_result);
    if (write_error) co_return fail(write_error.message());

    auto& parser = replay->parser;
    parser.body_limit(boost::none);  // streams may run for hours
    if (request.method == "HEAD") parser.skip(true);
    std::string chunk;
    auto on_chunk = [&](std::uint64_t remain, beast::string_view data, boost::system::error_code&) {
        chunk.append(data.data(), data.size());
        if (remain == data.size() && !stop->stopped()) {
            if (!chunk.empty()) on_piece(std::move(chunk));
            chunk.clear();
        }
        return data.size();
    };
    parser.on_chunk_body(on_chunk);

    auto [head_error, head_size] = co_await bhttp::async_read_header(stream, replay->buffer, parser, as_result);
    if (head_error) co_return fail(head_error.message());
    if (stop->stopped()) co_return fail("stopped");
    on_head(head_of(parser));
    co_await read_body(replay, on_piece, stop);
    replay->close();
    co_return Result<void>{};
}

}  // namespace

Task<Result<void>> call_loopback(LoopbackRequest request, std::function<void(LoopbackHead)> on_head,
                                 std::function<void(std::string)> on_piece,
                                 std::shared_ptr<StopSwitch> stop) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(
        strand, call_on_strand(std::move(request), std::move(on_head), std::move(on_piece), std::move(stop)),
        asio::use_awaitable);
}

}  // namespace orvel::http
