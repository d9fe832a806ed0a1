// The HTTP/1.1 side of the local API: connections, keep-alive, request
// reading and answer writing, streamed answers. The only file that sees Beast
// on the server side; handlers get plain records from http/api.hpp.

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/server.hpp"
#include "platform/descriptors.hpp"

namespace orvel::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;
using error_code = boost::system::error_code;

// With this token an awaited socket or timer operation hands its error back as the first value of
// a tuple instead of throwing. The read and write helpers below therefore report trouble by
// returning false, and `run` turns that into closing the connection.
constexpr auto k_use = asio::as_tuple(asio::use_awaitable);
// A longer head makes the header read fail, so the client gets the plain 400 from `run` and the
// connection is closed.
constexpr std::size_t k_header_limit = 64 * 1024;
// Bytes a client may send ahead while its stream runs before we stop reading them.
constexpr std::size_t k_pipelined_limit = 1024 * 1024;
// How long a connection whose request was left unread is drained before it is
// closed, so that the client gets to read our answer instead of a reset.
constexpr auto k_linger = std::chrono::seconds(5);

class Session;

// The sink of one streamed answer, bound to its connection.
class SocketSink : public StreamSink {
public:
    // `chunked` must match the head already sent: it decides whether `write` frames each piece or
    // sends the bare bytes.
    SocketSink(std::shared_ptr<Session> session, bool chunked)
        : m_session(std::move(session)), m_chunked(chunked) {}

    Task<bool> write(std::string piece) override;
    bool client_gone() const override { return m_gone; }
    void on_client_gone(std::function<void()> fn) override;

    // The client went away (or the stream is over): later writes are dropped.
    void mark_gone();
    // Makes later writes return false without running the gone callbacks, and `client_gone` keeps
    // its value: the stream ended, the client did not leave.
    void finish() { m_finished = true; }

private:
    // Keeps the socket's owner alive for as long as a handler holds the sink, even after the
    // connection has ended.
    std::shared_ptr<Session> m_session;
    bool m_chunked;
    // Atomic, so that `client_gone` and `write` can read it without the lock; it is set under
    // `m_lock` to stay in step with `m_on_gone`.
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_lock;
    std::vector<std::function<void()>> m_on_gone;
};

// One connection, served by the single coroutine `run`: read a request, let the router answer it,
// write the answer, repeat while it is kept alive. While a stream runs, `watch_client` reads from
// the socket beside the producer that writes to it. Everything here belongs to the socket's
// strand, which is why `stop` dispatches there.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<const Router> router)
        : m_socket(std::move(socket)), m_router(std::move(router)) {}

    asio::any_io_executor executor() { return m_socket.get_executor(); }
    tcp::socket& socket() { return m_socket; }
    Task<void> run();
    // Closes the connection if it waits for a request, else after the current answer.
    void stop();

private:
    friend class SocketSink;

    Task<bool> read_request(bhttp::request_parser<bhttp::string_body>& parser, bool& over_limit);
    Request to_request(bhttp::request<bhttp::string_body>& message);
    Task<bool> write_response(Response response, unsigned version, bool keep_alive, bool head);
    Task<bool> write_stream(Streamed streamed, unsigned version, bool keep_alive, bool head);
    Task<bool> run_producer(Producer producer, std::shared_ptr<SocketSink> sink);
    Task<void> watch_client(std::shared_ptr<SocketSink> sink);
    Task<void> linger();

    tcp::socket m_socket;
    std::shared_ptr<const Router> m_router;
    // Outlives the single request on purpose: bytes read past the end of one request, or gathered
    // by `watch_client` during a stream, are where the next read starts.
    beast::flat_buffer m_buffer;
    // Touched only on the connection's strand.
    bool m_idle = true;
    bool m_stopping = false;
};

// `piece` is taken by value so that it lives in the coroutine's frame until the write that refers
// to it has ended.
Task<bool> SocketSink::write(std::string piece) {
    if (m_gone || m_finished) co_return false;
    // An empty chunk would end the stream.
    if (piece.empty()) co_return true;
    error_code ec;
    if (m_chunked) {
        // Adds the chunk's size line and its closing line break around the piece, in one gathered
        // write.
        std::tie(ec, std::ignore) = co_await asio::async_write(
            m_session->socket(), bhttp::make_chunk(asio::buffer(piece)), k_use);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(m_session->socket(), asio::buffer(piece), k_use);
    }
    // A failed write counts as the client leaving, so the callbacks run here too and not only from
    // `watch_client`.
    if (ec) mark_gone();
    co_return !ec;
}

void SocketSink::on_client_gone(std::function<void()> fn) {
    {
        std::lock_guard lock(m_lock);
        // Checked under the lock that `mark_gone` holds while it sets the flag and takes the list.
        // A callback is thus either in the list in time or sees the flag and runs at once; it
        // can't fall between the two.
        if (!m_gone) {
            m_on_gone.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void SocketSink::mark_gone() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(m_lock);
        // Both a failed write and `watch_client` may get here; only the first caller goes on, so
        // each callback runs once.
        if (m_gone.exchange(true)) return;
        callbacks.swap(m_on_gone);
    }
    // Run outside the lock, since a callback may call `on_client_gone` again and the mutex isn't
    // recursive.
    for (auto& fn : callbacks) fn();
}

void fill_fields(bhttp::fields& fields, const Headers& headers) {
    // `insert` keeps fields that repeat a name, such as several Set-Cookie lines, where `set`
    // would leave only the last.
    for (const auto& [name, value] : headers.fields()) fields.insert(name, value);
}

// A status must have three digits on the wire: 404 passes through, while 0 or 1000 becomes 500.
unsigned answer_status(int status) {
    return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
}

bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Reads the head apart from the body, so that a client that asked for it can be told to go on in
// between. Returns true for a whole request and also for one whose body is over the limit, which
// the router still gets to answer; false means there is nothing to hand on.
Task<bool> Session::read_request(bhttp::request_parser<bhttp::string_body>& parser, bool& over_limit) {
    parser.header_limit(k_header_limit);
    parser.body_limit(k_body_limit);
    auto [ec, n] = co_await bhttp::async_read_header(m_socket, m_buffer, parser, k_use);
    // From here on the request is in progress: a stop lets it finish.
    if (!ec) m_idle = false;
    // Such a client holds its body back until it sees this interim answer. When the head read has
    // already failed, over the body limit for instance, `ec` is set and the client isn't invited
    // to send.
    if (!ec && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, parser.get().version()};
        std::tie(ec, n) = co_await bhttp::async_write(m_socket, proceed, k_use);
        if (ec) co_return false;
    }
    if (!ec && !parser.is_done()) std::tie(ec, n) = co_await bhttp::async_read(m_socket, m_buffer, parser, k_use);
    // The limit is only checked once the whole head has been read, so the
    // request line and fields are there even though the parser stopped.
    over_limit = ec == bhttp::error::body_limit;
    co_return !ec || over_limit;
}

Request Session::to_request(bhttp::request<bhttp::string_body>& message) {
    Request request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    // "/a?b=1" gives the path "/a" and the query "b=1". Without a question mark `substr` takes the
    // whole target and the query stays empty.
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    // Moves the body out, so the message is left with its head only; `run` must not read the body
    // from it afterwards.
    request.body = std::move(message.body());
    error_code ec;
    auto peer = m_socket.remote_endpoint(ec);
    // The lookup fails when the client has already gone; the request then goes on with its peer
    // fields as they were built.
    if (!ec) {
        request.peer_address = peer.address().to_string();
        request.peer_port = peer.port();
    }
    return request;
}

Task<bool> Session::write_response(Response response, unsigned version, bool keep_alive, bool head) {
    unsigned status = answer_status(response.status);
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(status), version};
    fill_fields(message, response.headers);
    // Set after the handler's fields, so that the Connection field says what `run` will really do.
    message.keep_alive(keep_alive);
    if (has_no_body(status)) {
        message.erase(bhttp::field::content_length);
    } else {
        // For HEAD the length is that of the body a GET would have had, while the body itself
        // stays out of the message.
        message.content_length(response.body.size());
        if (!head) message.body() = std::move(response.body);
    }
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    auto [ec, n] = head ? co_await bhttp::async_write_header(m_socket, serializer, k_use)
                        : co_await bhttp::async_write(m_socket, serializer, k_use);
    co_return !ec;
}

// Returns true only when the producer ran to its end. It catches everything because `||` in
// `write_stream` ends its other side on a success, not on an exception: one that escaped would
// leave `watch_client` waiting until the client closed.
Task<bool> Session::run_producer(Producer producer, std::shared_ptr<SocketSink> sink) {
    std::string failure;
    try {
        co_await producer(sink);
        co_return true;
    } catch (const boost::system::system_error& e) {
        // When the client leaves, `||` cancels the producer and its pending wait throws. That is
        // the normal end of such a stream, so it isn't reported.
        if (sink->client_gone()) co_return false;
        failure = e.what();
    } catch (const StreamCut&) {
        // Cuts the stream as a failure does, but without a report.
        co_return false;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    // The head is out already; all that is left is to cut the stream short.
    m_router->report_stream_failure(std::move(failure));
    co_return false;
}

Task<void> Session::watch_client(std::shared_ptr<SocketSink> sink) {
    // A read only ends when the client closes or breaks the connection; bytes
    // it sends ahead are kept for its next request.
    while (m_buffer.size() < k_pipelined_limit) {
        auto [ec, n] = co_await m_socket.async_read_some(m_buffer.prepare(4096), k_use);
        // The producer finished first and `||` cancelled this read; the client is still there, so
        // the sink isn't marked.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Marked before returning, so the callbacks have run by the time `||` cancels the
            // producer.
            sink->mark_gone();
            co_return;
        }
        m_buffer.commit(n);
    }
    // Too much sent ahead: stop watching and let the stream run out.
    asio::steady_timer forever(m_socket.get_executor(), asio::steady_timer::time_point::max());
    // Returning here would count as the end of the watch and cancel the producer, so it sleeps
    // until it is cancelled itself.
    co_await forever.async_wait(k_use);
}

Task<bool> Session::write_stream(Streamed streamed, unsigned version, bool keep_alive, bool head) {
    // Beast writes the version as major times ten plus minor: 11 is HTTP/1.1, and 10 is HTTP/1.0,
    // which has no chunks.
    bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(answer_status(streamed.status)), version};
    fill_fields(message, streamed.headers);
    message.erase(bhttp::field::content_length);
    if (chunked) message.chunked(true);
    // Without chunks only the end of the connection marks the end of the stream.
    message.keep_alive(keep_alive && chunked);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    auto [ec, n] = co_await bhttp::async_write_header(m_socket, serializer, k_use);
    if (ec) co_return false;
    // A HEAD request gets the head alone; the producer isn't started.
    if (head) co_return keep_alive && chunked;

    if (streamed.producer) {
        auto sink = std::make_shared<SocketSink>(shared_from_this(), chunked);
        auto outcome = co_await (run_producer(std::move(streamed.producer), sink) || watch_client(sink));
        // The sink is asked as well, because a producer may return normally after a write that
        // failed.
        bool completed = outcome.index() == 0 && std::get<0>(outcome) && !sink->client_gone();
        // Comes before the last chunk, so that a handler still holding the sink can't write behind
        // it.
        sink->finish();
        // Without the last chunk a chunked client can tell that the answer was cut short; the
        // false makes `run` close the connection.
        if (!completed) co_return false;
    }
    if (chunked) {
        std::tie(ec, n) = co_await asio::async_write(m_socket, bhttp::make_chunk_last(), k_use);
        if (ec) co_return false;
    }
    co_return keep_alive && chunked;
}

// Ends our side first, then reads and drops what the client still sends until it closes or
// `k_linger` has passed.
Task<void> Session::linger() {
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Both lambdas must stay named locals: their coroutines reach `this` through the lambda object
    // after the call has returned.
    auto drain = [this]() -> Task<void> {
        std::array<char, 16 * 1024> scratch;
        while (true) {
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(scratch), k_use);
            if (ec) co_return;
        }
    };
    auto deadline = [this]() -> Task<void> {
        asio::steady_timer timer(m_socket.get_executor(), k_linger);
        co_await timer.async_wait(k_use);
    };
    co_await (drain() || deadline());
}

Task<void> Session::run() {
    error_code ignored;
    // Sends small stream pieces at once instead of holding them until earlier data is
    // acknowledged.
    m_socket.set_option(tcp::no_delay(true), ignored);
    while (!m_stopping) {
        m_idle = true;
        // A parser reads one message only, so each request gets a new one, while `m_buffer`
        // carries over.
        bhttp::request_parser<bhttp::string_body> parser;
        bool over_limit = false;
        bool complete = co_await read_request(parser, over_limit);
        m_idle = false;
        if (!complete) {
            // A request we can't read gets a plain 400; a closed connection gets nothing.
            if (parser.got_some() && !m_stopping && m_socket.is_open()) {
                co_await write_response(empty_response(400), 11, false, false);
                co_await linger();
            }
            break;
        }
        auto& message = parser.get();
        unsigned version = message.version();
        // The rest of an oversized body is still on its way, so the start of a next request
        // couldn't be found after it.
        bool keep_alive = message.keep_alive() && !over_limit;
        bool head = message.method() == bhttp::verb::head;
        Reply reply;
        try {
            reply = co_await m_router->handle(to_request(message), over_limit);
        } catch (const std::exception& e) {
            reply = text_response(500, e.what());
        }
        // Looked at again because `stop` may have run while the handler was working; the answer
        // then tells the client that the connection closes.
        keep_alive = keep_alive && !m_stopping;
        bool open = std::holds_alternative<Response>(reply)
                        ? co_await write_response(std::get<Response>(std::move(reply)), version, keep_alive, head)
                        : co_await write_stream(std::get<Streamed>(std::move(reply)), version, keep_alive, head);
        if (over_limit) co_await linger();
        if (!open || !keep_alive || m_stopping) break;
    }
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

void Session::stop() {
    asio::dispatch(m_socket.get_executor(), [self = shared_from_this()] {
        // A busy session isn't interrupted: `run` sees the flag once its answer is out. An idle
        // one sits in a read that might last for good, so that read is cancelled.
        self->m_stopping = true;
        error_code ignored;
        if (self->m_idle) self->m_socket.cancel(ignored);
    });
}

// Errors that concern one waiting connection or a single call, after which accepting can go on at
// once.
bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}

// Accepts connections and keeps the set of live sessions. `serve` runs the accept loop on
// `m_strand`, then stops the sessions and waits on `m_drained` until the set is empty. Its work
// holds it through `shared_from_this`, so it must be owned by a shared pointer.
class BeastListener : public Listener, public std::enable_shared_from_this<BeastListener> {
public:
    explicit BeastListener(asio::any_io_executor ex)
        : m_executor(ex), m_strand(asio::make_strand(ex)), m_acceptor(m_strand), m_drained(m_strand) {}

    Result<void> open(const std::string& address, std::uint16_t port);
    std::uint16_t port() const override { return m_port; }
    Task<Result<void>> serve(std::shared_ptr<const Router> router) override;
    void stop() override;

private:
    Task<Result<void>> serve_on_strand(std::shared_ptr<const Router> router);
    Task<Result<void>> accept_loop(std::shared_ptr<const Router> router);
    void start_session(tcp::socket socket, std::shared_ptr<const Router> router);
    void stop_on_strand();

    asio::any_io_executor m_executor;
    // Declared before the acceptor and the timer, which are built from it.
    asio::strand<asio::any_io_executor> m_strand;
    tcp::acceptor m_acceptor;
    // Used as a signal, not as a clock: it is set to the end of time and cancelled when the last
    // session has gone.
    asio::steady_timer m_drained;
    std::uint16_t m_port = 0;
    // Touched only on m_strand.
    bool m_stopped = false;
    std::set<std::shared_ptr<Session>> m_sessions;
};

Result<void> BeastListener::open(const std::string& address, std::uint16_t port) {
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    // Only numeric addresses parse; a host name ends here with the parser's message.
    if (ec) return fail(ec.message());
    tcp::endpoint endpoint(ip, port);
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) platform::keep_from_children(m_acceptor.native_handle());
    // Has effect only when set before `bind`. Each step is skipped once an earlier one has failed,
    // so `ec` keeps the first error.
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Read back from the socket, since port 0 lets the system choose.
    if (!ec) m_port = m_acceptor.local_endpoint(ec).port();
    if (ec) return fail(ec.message());
    return {};
}

Task<Result<void>> BeastListener::serve(std::shared_ptr<const Router> router) {
    // Everything the listener keeps is touched on its own strand.
    co_return co_await asio::co_spawn(m_strand, serve_on_strand(std::move(router)), asio::use_awaitable);
}

Task<Result<void>> BeastListener::serve_on_strand(std::shared_ptr<const Router> router) {
    auto self = shared_from_this();
    Result<void> outcome = co_await accept_loop(std::move(router));
    // Needed when accepting failed for good: the sessions are still open then. After a normal
    // `stop` it does nothing.
    stop_on_strand();
    while (!m_sessions.empty()) {
        m_drained.expires_at(asio::steady_timer::time_point::max());
        // Sessions are erased on this same strand, so the last one can't slip away between the
        // check and the wait. The loop checks the set again after each wake.
        co_await m_drained.async_wait(k_use);
    }
    co_return outcome;
}

Task<Result<void>> BeastListener::accept_loop(std::shared_ptr<const Router> router) {
    while (!m_stopped) {
        // Each connection gets a strand of its own: its steps don't overlap, while different
        // connections can run side by side.
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::make_strand(m_executor), k_use);
        // Stopping closes the acceptor, which ends the accept with an error; without this check
        // that would be returned as a failure.
        if (m_stopped) break;
        if (!ec) {
            platform::keep_from_children(socket.native_handle());
            start_session(std::move(socket), router);
        } else if (is_connection_error(ec)) {
            continue;
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
            // Out of file handles or memory for a moment: let some connections end.
            asio::steady_timer pause(m_strand, std::chrono::seconds(1));
            // The connection stays queued in the system, so trying again at once would only spin.
            // A stop during the pause is noticed when it ends.
            co_await pause.async_wait(k_use);
        } else {
            co_return fail(ec.message());
        }
    }
    co_return Result<void>{};
}

void BeastListener::start_session(tcp::socket socket, std::shared_ptr<const Router> router) {
    auto session = std::make_shared<Session>(std::move(socket), std::move(router));
    // Put in the set before the session starts, so that its end finds it there to erase.
    m_sessions.insert(session);
    // Runs on the session's strand, hence the dispatch to the listener's. It holds the session for
    // as long as `run` lasts, and drops an exception so that it ends this one connection only.
    auto ended = [self = shared_from_this(), session](std::exception_ptr) {
        asio::dispatch(self->m_strand, [self, session] {
            self->m_sessions.erase(session);
            if (self->m_sessions.empty()) self->m_drained.cancel();
        });
    };
    asio::co_spawn(session->executor(), session->run(), std::move(ended));
}

void BeastListener::stop() {
    asio::dispatch(m_strand, [self = shared_from_this()] { self->stop_on_strand(); });
}

void BeastListener::stop_on_strand() {
    // Reached from `stop` and from `serve_on_strand`, so repeated calls must be harmless.
    if (m_stopped) return;
    m_stopped = true;
    error_code ignored;
    m_acceptor.close(ignored);
    // Each session switches to its own strand to stop; this loop doesn't wait for them,
    // `serve_on_strand` does.
    for (const auto& session : m_sessions) session->stop();
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::bind(asio::any_io_executor ex, const std::string& address,
                                                 std::uint16_t port) {
    // Must be a shared pointer from the start, since `serve` and `stop` call `shared_from_this`.
    auto listener = std::make_shared<BeastListener>(ex);
    auto opened = listener->open(address, port);
    if (!opened) return fail(opened.error());
    return listener;
}

}  // namespace orvel::http
