// The HTTP/1.1 side of one connection of the local API: request reading and
// answer writing, streamed bodies and answers, keep-alive. With the listener,
// the only code that sees Beast on the server side; handlers get plain
// records from http/api.hpp.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "http/server_session.hpp"

namespace orvel::http::serving {

using asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view k_busy_text =
    "Orvel Desktop is busy receiving other large requests. Try again in a moment.";
constexpr std::string_view k_transfer_coding_text =
    "Only the chunked transfer coding is supported for request bodies.";
constexpr std::string_view k_crlf = "\r\n";
// The chunk that ends a chunked answer, with no trailer fields.
constexpr std::string_view k_last_chunk = "0\r\n\r\n";

// "1a2b\r\n": the line that starts a chunk of `size` bytes.
std::string chunk_size_line(std::size_t size) {
    std::array<char, 2 * sizeof(std::size_t)> digits;
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16).ptr;
    std::string line(digits.data(), end);
    line += k_crlf;
    return line;
}

}  // namespace

std::string address_text(const asio::ip::address& address) {
    if (!address.is_v4()) return address.to_string();
    std::array<char, 16> text;
    char* at = text.data();
    bool first = true;
    for (unsigned char part : address.to_v4().to_bytes()) {
        if (!first) *at++ = '.';
        first = false;
        at = std::to_chars(at, text.data() + text.size(), part).ptr;
    }
    return std::string(text.data(), at);
}

// The sink of one streamed answer, bound to its connection.
class SocketSink : public StreamSink {
public:
    // `head`, when given, is the answer's head, not sent yet: it goes out
    // with the first piece, or by itself through write_head.
    // `length`, when given, is the body's announced length: no more of it is sent.
    SocketSink(std::shared_ptr<Session> session, bool chunked, std::string head = {},
               std::optional<std::uint64_t> length = std::nullopt)
        : m_session(std::move(session)), m_chunked(chunked), m_head(std::move(head)), m_left(length) {}

    Task<bool> write(std::string piece) override;
    // Sends the head if no piece took it along.
    Task<bool> write_head();
    bool client_gone() const override { return m_gone; }
    void on_client_gone(std::function<void()> fn) override;

    // The client went away (or the stream is over): later writes are dropped.
    void mark_gone();
    void finish() { m_finished = true; }
    // False while an announced length isn't filled, or after a piece went past it.
    bool whole() const { return !m_left || (*m_left == 0 && !m_overrun); }

private:
    // Sends `buffers` whole, within the send-stall limit.
    Task<bool> send(std::array<asio::const_buffer, 3> buffers);

    std::shared_ptr<Session> m_session;
    bool m_chunked;
    std::string m_head;
    std::optional<std::uint64_t> m_left;
    bool m_overrun = false;
    std::atomic<bool> m_gone{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_lock;
    std::vector<std::function<void()>> m_on_gone;
};

// The body of a streamed-body route, read from its connection only when the
// handler asks for the next piece.
class SocketBodyStream final : public BodyStream {
public:
    SocketBodyStream(std::shared_ptr<Session> session, bhttp::request_parser<bhttp::string_body>&& parser,
                     bool expects_continue, const ServerLimits& limits)
        : m_session(std::move(session)),
          m_parser(std::move(parser)),
          m_expects_continue(expects_continue),
          m_pace(limits) {
        // The handler bounds what it takes; nothing is held here but one piece.
        m_parser.body_limit(boost::none);
    }

    std::optional<std::uint64_t> length() const override {
        auto announced = m_parser.content_length();
        if (!announced) return std::nullopt;
        return *announced;
    }
    Task<Result<std::optional<std::string>>> next() override;

    bool complete() const { return m_parser.is_done() || m_direct_left == 0; }
    void close() { m_closed = true; }

private:
    bool can_read_directly() const;
    Task<Result<std::optional<std::string>>> read_directly();
    Task<Result<void>> wait_for_bytes();
    std::string describe(const error_code& ec) const;

    std::shared_ptr<Session> m_session;
    bhttp::request_parser<bhttp::buffer_body> m_parser;
    bool m_expects_continue;
    BodyPace m_pace;
    bool m_closed = false;
    std::optional<std::string> m_failure;
    // What is left of a body of announced length once it is read from the
    // socket past the parser; unset while the parser reads it.
    std::optional<std::uint64_t> m_direct_left;
};

Task<Result<std::optional<std::string>>> SocketBodyStream::next() {
    if (m_closed) co_return fail("the request has been answered");
    if (m_failure) co_return fail(*m_failure);
    if (complete()) co_return std::optional<std::string>();
    Session& session = *m_session;
    // Asked for only now, so a refusal before reading costs the client no upload.
    // Awaited into a named local: g++ 12 builds a co_await inside a condition wrong.
    bool continued = true;
    if (std::exchange(m_expects_continue, false)) continued = co_await session.write_continue(m_parser.get().version());
    if (!continued) {
        m_failure = "the connection broke";
        co_return fail(*m_failure);
    }
    if (can_read_directly()) co_return co_await read_directly();
    if (session.m_buffer.size() == 0) {
        auto waited = co_await wait_for_bytes();
        if (!waited) co_return tl::unexpected(waited.error());
    }
    // Room of the size of what has come, so that a slow sender's piece costs
    // what it sent: Beast reads no more at once than the buffer has room for.
    error_code ignored;
    const std::size_t arrived = session.m_buffer.size() + session.m_socket.available(ignored);
    if (session.m_buffer.capacity() - session.m_buffer.size() < std::min(arrived, k_body_read))
        session.m_buffer.reserve(std::min(arrived, k_body_read));
    std::string piece(std::clamp(arrived, k_least_body_piece, k_body_piece), '\0');
    std::size_t filled = 0;
    // What is already buffered goes into this piece; the network is waited
    // on only while the piece is still empty.
    while (!m_parser.is_done() && (filled == 0 || (session.m_buffer.size() > 0 && filled < piece.size()))) {
        auto& room = m_parser.get().body();
        room.data = piece.data() + filled;
        room.size = piece.size() - filled;
        room.more = true;
        session.arm_body_wait(m_pace);
        const auto start = SteadyClock::now();
        auto [ec, n] = co_await bhttp::async_read_some(session.m_socket, session.m_buffer, m_parser, as_result);
        session.m_deadline.disarm();
        const std::size_t before = filled;
        filled = piece.size() - room.size;
        m_pace.waited(start, filled - before);
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) {
            m_failure = describe(ec);
            co_return fail(*m_failure);
        }
    }
    if (filled == 0) co_return std::optional<std::string>();
    session.m_moved += filled;
    piece.resize(filled);
    co_return std::optional<std::string>(std::move(piece));
}

// Waits, within the body's pace, until the socket has something to read (or
// has ended), without taking room for it.
Task<Result<void>> SocketBodyStream::wait_for_bytes() {
    Session& session = *m_session;
    session.arm_body_wait(m_pace);
    const auto start = SteadyClock::now();
    auto [ec] = co_await session.m_socket.async_wait(tcp::socket::wait_read, as_result);
    session.m_deadline.disarm();
    m_pace.waited(start, 0);
    if (ec) {
        m_failure = describe(ec);
        co_return fail(*m_failure);
    }
    co_return Result<void>{};
}

// A body of announced length has nothing left for the parser to do once the
// bytes buffered with the head are through it. Beast reads at most 64 KiB at a
// time and copies each read once more, which for a large upload costs more
// system calls and thread hand-offs than the transfer itself.
bool SocketBodyStream::can_read_directly() const {
    if (m_direct_left) return true;
    if (!m_parser.is_header_done() || m_parser.chunked() || m_session->m_buffer.size() > 0) return false;
    return m_parser.content_length_remaining().has_value();
}

// Never reads past the body's end: what follows it is the next request's.
// The piece is made once the bytes are there, of their size.
Task<Result<std::optional<std::string>>> SocketBodyStream::read_directly() {
    if (!m_direct_left) m_direct_left = *m_parser.content_length_remaining();
    Session& session = *m_session;
    std::string piece;
    error_code ec = asio::error::would_block;
    // At least one byte of room, so that a socket that has ended says so.
    auto read_here = [&] {
        error_code ignored;
        const std::uint64_t ready = std::max<std::size_t>(session.m_socket.available(ignored), 1);
        piece.resize(static_cast<std::size_t>(std::min({ready, std::uint64_t{k_body_piece}, *m_direct_left})));
        piece.resize(session.m_socket.read_some(asio::buffer(piece), ec));
    };
    if (session.m_socket.non_blocking()) read_here();
    while (not_yet(ec)) {
        auto waited = co_await wait_for_bytes();
        if (!waited) co_return tl::unexpected(waited.error());
        read_here();
    }
    m_pace.waited(SteadyClock::now(), piece.size());
    if (ec) {
        m_failure = describe(ec);
        co_return fail(*m_failure);
    }
    session.m_moved += piece.size();
    *m_direct_left -= piece.size();
    co_return std::optional<std::string>(std::move(piece));
}

std::string SocketBodyStream::describe(const error_code& ec) const {
    if (!m_session->m_socket.is_open()) return "nothing more arrived in time";
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof)
        return "the connection closed before the end";
    return ec.message();
}

Task<bool> SocketSink::write(std::string piece) {
    if (m_gone || m_finished) co_return false;
    // An empty chunk would end the stream.
    if (piece.empty()) co_return true;
    if (m_left) {
        // More than announced would be read as the start of the next answer.
        if (piece.size() > *m_left) {
            m_overrun = true;
            co_return false;
        }
        *m_left -= piece.size();
    }
    m_session->m_moved += piece.size();
    std::string lead = std::exchange(m_head, {});
    if (m_chunked) lead += chunk_size_line(piece.size());
    // Named first: g++ 12 corrupts the frame with a braced temporary argument.
    const std::array<asio::const_buffer, 3> buffers = {asio::buffer(lead), asio::buffer(piece),
                                                       m_chunked ? asio::buffer(k_crlf) : asio::const_buffer()};
    co_return co_await send(buffers);
}

Task<bool> SocketSink::write_head() {
    if (m_head.empty()) co_return true;
    std::string head = std::exchange(m_head, {});
    const std::array<asio::const_buffer, 3> buffers = {asio::buffer(head), asio::const_buffer(), asio::const_buffer()};
    co_return co_await send(buffers);
}

Task<bool> SocketSink::send(std::array<asio::const_buffer, 3> buffers) {
    bool sent = co_await m_session->send(buffers);
    if (!sent) mark_gone();
    co_return sent;
}

void SocketSink::on_client_gone(std::function<void()> fn) {
    {
        std::lock_guard lock(m_lock);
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
        if (m_gone.exchange(true)) return;
        callbacks.swap(m_on_gone);
    }
    for (auto& fn : callbacks) fn();
}

namespace {

void fill_fields(bhttp::fields& fields, const Headers& headers) {
    for (const auto& [name, value] : headers.fields()) fields.insert(name, value);
}

unsigned answer_status(int status) {
    return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500;
}

bool has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Refuses a head whose body could be read in more than one way: a transfer
// coding we don't decode (501) and a length given both as chunks and as
// Content-Length, or chunked twice over (400).
std::optional<ReadOutcome> check_framing(const bhttp::request_header<>& head) {
    auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
    if (head.count(bhttp::field::content_length) > 0) return ReadOutcome::unreadable;
    std::size_t chunked = 0;
    for (auto field = first; field != last; ++field) {
        for (auto coding : bhttp::token_list{field->value()}) {
            if (!beast::iequals(coding, "chunked")) return ReadOutcome::coding_unknown;
            ++chunked;
        }
    }
    if (chunked != 1) return ReadOutcome::unreadable;
    return std::nullopt;
}

// Two `Host` fields name two targets, and a proxy in front of us may have
// judged the request by the other one: such a head is refused (400).
std::optional<ReadOutcome> check_host(const bhttp::request_header<>& head) {
    if (head.count(bhttp::field::host) > 1) return ReadOutcome::unreadable;
    return std::nullopt;
}

// The head as a serializer writes it: status line, fields in order, blank line.
std::string head_text(const bhttp::response_header<>& head) {
    std::string text = "HTTP/1.0 000 ";
    text[5] = static_cast<char>('0' + head.version() / 10 % 10);
    text[7] = static_cast<char>('0' + head.version() % 10);
    const unsigned status = head.result_int();
    text[9] = static_cast<char>('0' + status / 100 % 10);
    text[10] = static_cast<char>('0' + status / 10 % 10);
    text[11] = static_cast<char>('0' + status % 10);
    text += head.reason();
    text += "\r\n";
    for (const auto& field : head) {
        text += field.name_string();
        text += ": ";
        text += field.value();
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

// The answer to a request that can't be read as sent.
Response refusal_answer(ReadOutcome outcome) {
    switch (outcome) {
        case ReadOutcome::coding_unknown: return text_response(501, std::string(k_transfer_coding_text));
        case ReadOutcome::busy: return text_response(503, std::string(k_busy_text));
        default: return empty_response(400);
    }
}

}  // namespace

Task<ReadOutcome> Session::read_head(bhttp::request_parser<bhttp::string_body>& parser, bool first) {
    const ServerLimits& limits = m_rules->limits;
    parser.header_limit(k_header_limit);
    // The limit depends on the route, known only once the head is in; a limit
    // set now would make the parser refuse a long announced body outright.
    parser.body_limit(boost::none);
    if (!first && m_buffer.size() == 0) {
        // A kept-alive connection: its own limit until the next request begins.
        m_deadline.arm(limits.idle);
        auto [ec, n] = co_await m_socket.async_read_some(m_buffer.prepare(k_next_read), as_result);
        m_deadline.disarm();
        if (ec) co_return ReadOutcome::gone;
        m_buffer.commit(n);
    }
    // A head that is here already is read at once, with no operation and no
    // deadline, and with room for the body that came with it. Otherwise the
    // connection waits for the client holding no more room than an idle one
    // (a new connection none), and what has come is then read the same way,
    // in room of its size: a new connection's head and body in one read,
    // where a read of Beast's own would take them 512 bytes first.
    error_code ec = asio::error::would_block;
    // Once part of a head has come, the buffer grows as Beast's reads need.
    auto read_here = [&](std::size_t room) {
        if (room > 0 && m_buffer.size() == 0) m_buffer.reserve(room);
        bhttp::read_header(m_socket, m_buffer, parser, ec);
    };
    if (m_socket.non_blocking()) read_here(first ? k_first_read : 0);
    if (not_yet(ec)) {
        give_back_room();
        m_deadline.arm(limits.head);
        if (!m_socket.non_blocking()) {
            std::tie(ec, std::ignore) = co_await bhttp::async_read_header(m_socket, m_buffer, parser, as_result);
        }
        while (not_yet(ec)) {
            auto [waited] = co_await m_socket.async_wait(tcp::socket::wait_read, as_result);
            if (waited) {
                ec = waited;
                break;
            }
            error_code ignored;  // nothing known to have come: no room made ahead
            read_here(first ? std::min(m_socket.available(ignored), k_first_read) : 0);
            if (not_yet(ec)) give_back_room();
        }
        m_deadline.disarm();
    }
    if (ec) co_return parser.got_some() ? ReadOutcome::unreadable : ReadOutcome::gone;
    // From here on the request is in progress: a stop lets it finish.
    m_idle = false;
    if (auto refusal = check_framing(parser.get().base())) co_return *refusal;
    if (auto refusal = check_host(parser.get().base())) co_return *refusal;
    co_return ReadOutcome::complete;
}

// The body of a route that takes it whole, within `limit`.
Task<ReadOutcome> Session::read_rest(bhttp::request_parser<bhttp::string_body>& parser, BodyShare& share,
                                     std::size_t limit) {
    if (parser.is_done()) co_return ReadOutcome::complete;
    auto length = parser.content_length();
    if (length && *length > limit) co_return ReadOutcome::over_limit;
    parser.body_limit(limit);
    if (length && !share.cover(static_cast<std::size_t>(*length))) co_return ReadOutcome::busy;
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        const bool continued = co_await write_continue(parser.get().version());
        if (!continued) co_return ReadOutcome::gone;
    }
    co_return co_await read_body(parser, share);
}

Task<bool> Session::write_continue(unsigned version) {
    bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
    m_deadline.arm(m_rules->limits.send_stall);
    auto [ec, n] = co_await bhttp::async_write(m_socket, proceed, as_result);
    m_deadline.disarm();
    co_return !ec;
}

void Session::arm_body_wait(const BodyPace& pace) {
    m_deadline.arm(std::min<std::chrono::milliseconds>(m_rules->limits.body_stall, pace.allowance()));
}

Task<ReadOutcome> Session::read_body(bhttp::request_parser<bhttp::string_body>& parser, BodyShare& share) {
    BodyPace pace(m_rules->limits);
    // Beast reads no more at once than the buffer has room for, and a buffer
    // grown only by the head would bring the body in 512 bytes at a time, a
    // system call and a turn of the loop each. Room for the announced rest
    // brings it in one read; handle_request gives it back once the body is in.
    const auto announced = parser.content_length_remaining();
    if (announced && m_buffer.capacity() - m_buffer.size() < *announced) {
        m_buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k_body_read, m_buffer.size() + *announced)));
    }
    // What is here already is read at once: what came with the head (a read
    // of its own, as Beast takes it without reading the socket), then what the
    // socket holds. After that every read goes through the loop, so that a
    // large upload can't keep it from the others.
    int reads_at_once = !m_socket.non_blocking() ? 0 : m_buffer.size() > 0 ? 2 : 1;
    while (!parser.is_done()) {
        const auto start = SteadyClock::now();
        const std::size_t before = parser.get().body().size();
        error_code ec = asio::error::would_block;
        if (reads_at_once > 0) {
            --reads_at_once;
            bhttp::read_some(m_socket, m_buffer, parser, ec);
        }
        if (not_yet(ec)) {
            arm_body_wait(pace);
            std::tie(ec, std::ignore) = co_await bhttp::async_read_some(m_socket, m_buffer, parser, as_result);
            m_deadline.disarm();
        }
        pace.waited(start, parser.get().body().size() - before);
        if (ec == bhttp::error::body_limit) co_return ReadOutcome::over_limit;
        if (ec) co_return ReadOutcome::unreadable;
        // A chunked body says its length only as it comes.
        if (!share.cover(parser.get().body().size())) co_return ReadOutcome::busy;
    }
    co_return ReadOutcome::complete;
}

Request Session::to_request(const bhttp::request_header<>& message, std::string body) {
    Request request;
    request.method = std::string(message.method_string());
    std::string_view target = message.target();
    auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(body);
    request.peer_address = m_peer_text;
    request.peer_port = m_peer_port;
    request.local_port = m_local_port;
    return request;
}

// What the socket takes at once goes out with no operation at all. The rest
// goes a part at a time rather than with async_write: its operation on more
// than two buffers is several times the size, and the thread keeps the block
// it leaves for the next operation, which may be one that a stream then holds
// through its long waits.
Task<bool> Session::send(std::array<asio::const_buffer, 3> buffers) {
    std::size_t left = asio::buffer_size(buffers);
    error_code ec;
    auto advance = [&](std::size_t sent) {
        left -= sent;
        for (auto& buffer : buffers) {
            const std::size_t used = std::min(sent, buffer.size());
            buffer += used;
            sent -= used;
        }
    };
    if (left > 0 && m_socket.non_blocking()) {
        advance(m_socket.write_some(buffers, ec));
        if (not_yet(ec)) ec = {};
    }
    if (!ec && left > 0) {
        // Only a client that stops reading runs into the limit; a stream that
        // waits between pieces has nothing armed.
        m_deadline.arm(m_rules->limits.send_stall);
        while (!ec && left > 0) {
            std::size_t sent = 0;
            std::tie(ec, sent) = co_await m_socket.async_write_some(buffers, as_result);
            advance(sent);
        }
        m_deadline.disarm();
    }
    co_return !ec;
}

Task<bool> Session::write_response(Response response, unsigned version, bool keep_alive, bool head) {
    unsigned status = answer_status(response.status);
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(status), version};
    fill_fields(message, response.headers);
    message.keep_alive(keep_alive);
    if (has_no_body(status)) {
        message.erase(bhttp::field::content_length);
    } else {
        message.content_length(response.body.size());
        if (!head) message.body() = std::move(response.body);
    }
    bhttp::response_serializer<bhttp::string_body> serializer{message};
    if (head) serializer.split(true);
    auto done = [&] { return head ? serializer.is_header_done() : serializer.is_done(); };
    error_code ec;
    // What the socket takes at once goes out with no operation and no deadline.
    if (m_socket.non_blocking()) {
        while (!ec && !done()) bhttp::write_some(m_socket, serializer, ec);
        if (not_yet(ec)) ec = {};
    }
    // A client may read a large answer slowly, but it must keep reading.
    while (!ec && !done()) {
        m_deadline.arm(m_rules->limits.send_stall);
        std::tie(ec, std::ignore) = co_await bhttp::async_write_some(m_socket, serializer, as_result);
        m_deadline.disarm();
    }
    co_return !ec;
}

// Watches the client of a streamed answer while its producer runs. A wait
// for the connection to turn readable holds no buffer; bytes the client sends
// ahead are read only then, and kept for its next request. The connection's
// end (or the deadline closing it) marks the sink gone and cancels the
// producer. Plain callbacks on the connection's executor rather than a
// coroutine: a stream may stay open for long, and this is all it keeps of
// the watch.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
public:
    ClientWatch(std::shared_ptr<Session> session, std::shared_ptr<SocketSink> sink)
        : m_session(std::move(session)),
          m_sink(std::move(sink)),
          m_settled(m_session->executor(), SteadyClock::time_point::max()) {}

    // Starts the watch, unless it was stopped before.
    void start() {
        if (m_active) wait();
    }
    // Ends the watch; returns once none of its callbacks is left to run, so
    // that the buffer is the session's alone again.
    Task<void> stop();

private:
    void wait();
    void on_readable(error_code ec);
    void on_read(error_code ec, std::size_t n);
    bool goes_on(const error_code& ec);
    void ended(const error_code& ec);

    std::shared_ptr<Session> m_session;
    std::shared_ptr<SocketSink> m_sink;
    asio::cancellation_signal m_cancel;  // the watch's own wait or read
    asio::steady_timer m_settled;        // cancelled by the last callback after stop()
    bool m_active = true;
    bool m_pending = false;
};

void ClientWatch::wait() {
    // Too much sent ahead: no more is read, and the stream runs out.
    if (m_session->m_buffer.size() >= k_pipelined_limit) return;
    m_pending = true;
    m_session->m_socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(m_cancel.slot(), [self = shared_from_this()](error_code ec) {
            self->on_readable(ec);
        }));
}

// After a wait or a read: false once the watch is over, stopped or ended.
bool ClientWatch::goes_on(const error_code& ec) {
    m_pending = false;
    if (!m_active) {
        m_settled.cancel();
        return false;
    }
    if (ec) {
        ended(ec);
        return false;
    }
    return true;
}

void ClientWatch::on_readable(error_code ec) {
    if (!goes_on(ec)) return;
    // The buffer doubles when a client keeps sending.
    auto& buffer = m_session->m_buffer;
    const std::size_t room = std::max<std::size_t>(buffer.capacity() - buffer.size(), 256);
    m_pending = true;
    m_session->m_socket.async_read_some(
        buffer.prepare(room),
        asio::bind_cancellation_slot(m_cancel.slot(), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->on_read(ec, n);
        }));
}

void ClientWatch::on_read(error_code ec, std::size_t n) {
    m_session->m_buffer.commit(n);
    if (goes_on(ec)) wait();
}

void ClientWatch::ended(const error_code& ec) {
    // Only stop() cancels a wait while the socket stays open.
    if (ec == asio::error::operation_aborted && m_session->m_socket.is_open()) return;
    m_sink->mark_gone();
    if (m_session->m_producing) m_session->m_producer_cancel.emit(asio::cancellation_type::terminal);
}

Task<void> ClientWatch::stop() {
    m_active = false;
    if (!m_pending) co_return;
    m_cancel.emit(asio::cancellation_type::terminal);
    co_await m_settled.async_wait(as_result);
}

Task<bool> Session::run_producer(Producer producer, std::shared_ptr<SocketSink> sink,
                                 std::shared_ptr<ClientWatch> watch) {
    // The watch starts once the producer has taken its first step: a first
    // piece that is ready goes out before anything else is asked of the socket.
    asio::post(executor(), [watch = std::move(watch)] { watch->start(); });
    // The watch cancels what the producer awaits only while it runs.
    struct Producing {
        bool& on;
        explicit Producing(bool& flag) : on(flag) { on = true; }
        ~Producing() { on = false; }
    };
    std::string failure;
    try {
        Producing producing(m_producing);
        co_await producer(sink);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (sink->client_gone()) co_return false;
        failure = e.what();
    } catch (const StreamCut&) {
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

namespace {

// How a streamed answer goes out, decided before its first byte.
struct StreamFraming {
    bool chunked = false;
    bool sized = false;
    bool bodiless = false;
    bool reusable = false;  // the connection may carry another request after it
};

StreamFraming stream_framing(const Streamed& streamed, unsigned status, unsigned version, bool keep_alive) {
    StreamFraming framing;
    framing.bodiless = has_no_body(status);
    framing.sized = streamed.length.has_value() && !framing.bodiless;
    framing.chunked = version >= 11 && !framing.bodiless && !framing.sized;
    // Without chunks or a length only the end of the connection marks the end
    // of the stream; an answer that has no body needs no end.
    framing.reusable = keep_alive && (framing.chunked || framing.sized || framing.bodiless);
    return framing;
}

// The head of a streamed answer as text. Made apart from the stream's own
// coroutine, so that the message and its serializer aren't kept for as long
// as the stream runs.
std::string stream_head(const Streamed& streamed, unsigned status, unsigned version, const StreamFraming& framing) {
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(status), version};
    fill_fields(message, streamed.headers);
    message.erase(bhttp::field::content_length);
    message.erase(bhttp::field::transfer_encoding);
    if (framing.chunked) message.chunked(true);
    if (framing.sized) message.content_length(*streamed.length);
    message.keep_alive(framing.reusable);
    return head_text(message.base());
}

}  // namespace

Task<bool> Session::write_stream(Streamed streamed, unsigned version, bool keep_alive, bool head) {
    const unsigned status = answer_status(streamed.status);
    const StreamFraming framing = stream_framing(streamed, status, version, keep_alive);
    // A status that never has a body (a tool's 204 or 304 passed on) goes out
    // as a head alone: a chunk, even the last one, would be read as the start
    // of the next answer. Whatever the producer had to say is dropped.
    if (framing.bodiless) {
        streamed.producer = nullptr;
        head = true;
    }
    if (head || !streamed.producer) streamed.first_piece = std::string();
    const bool chunked = framing.chunked, sized = framing.sized, reusable = framing.reusable;
    std::string waiting_head = stream_head(streamed, status, version, framing);
    // Nothing else of the answer is needed while it streams.
    streamed.headers = Headers();
    if (streamed.first_piece.empty()) {
        m_deadline.arm(m_rules->limits.send_stall);
        auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(waiting_head), as_result);
        m_deadline.disarm();
        if (ec) co_return false;
        if (head) co_return reusable;
        waiting_head = std::string();
    }
    // A stream may stay open for long: the room the request was read into
    // isn't kept through it (a client's bytes sent ahead stay).
    m_buffer.shrink_to_fit();

    if (streamed.producer) {
        auto sink = std::make_shared<SocketSink>(shared_from_this(), chunked, std::move(waiting_head),
                                                 sized ? streamed.length : std::nullopt);
        // A first piece at hand goes out with the head before anything else
        // is set up; a client already gone, or a piece past the announced
        // length, leaves the producer unasked.
        bool produced = true;
        if (!streamed.first_piece.empty()) produced = co_await sink->write(std::move(streamed.first_piece));
        if (produced) {
            auto watch = std::make_shared<ClientWatch>(shared_from_this(), sink);
            // Run in this coroutine, which the watch cancels once the client
            // is gone (a coroutine of its own would cost a stream some 650
            // bytes more). What is cancelled then is the producer's alone:
            // the rest of the answer is written with a state made afresh.
            produced = co_await run_producer(std::move(streamed.producer), sink, watch);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_await asio::this_coro::reset_cancellation_state();
            co_await watch->stop();
        }
        bool completed = produced && !sink->client_gone() && sink->whole();
        // A producer that wrote nothing still answers with its head.
        bool head_out = true;
        if (!sink->client_gone()) head_out = co_await sink->write_head();
        sink->finish();
        if (!completed || !head_out) co_return false;
    } else if (sized && *streamed.length > 0) {
        co_return false;
    }
    if (chunked) {
        const std::array<asio::const_buffer, 3> last = {asio::buffer(k_last_chunk), asio::const_buffer(),
                                                        asio::const_buffer()};
        const bool sent = co_await send(last);
        if (!sent) co_return false;
    }
    co_return keep_alive && (chunked || sized);
}

Task<void> Session::linger() {
    error_code ignored;
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [this]() -> Task<void> {
        std::array<char, 16 * 1024> scratch;
        while (true) {
            auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(scratch), as_result);
            if (ec) co_return;
        }
    };
    auto deadline = [this]() -> Task<void> {
        asio::steady_timer timer(m_socket.get_executor(), k_linger);
        co_await timer.async_wait(as_result);
    };
    co_await (drain() || deadline());
}

Task<void> Session::run() {
    error_code ignored;
    // A piece of a stream is first written without waiting (SocketSink::send).
    m_socket.non_blocking(true, ignored);
    // The watch holds the connection for as long as it lasts.
    m_deadline.watch([self = shared_from_this()] {
        // Whatever waits on the socket ends with an error; nothing more is written.
        error_code ignored;
        self->m_socket.close(ignored);
    });
    // However this ends, the watch ends with it and lets go of the connection.
    struct EndWatch {
        Deadline& deadline;
        ~EndWatch() { deadline.end(); }
    } end_watch{m_deadline};
    bool first = true;
    while (!m_stopping) {
        // Read in frames that are gone before the handler runs, and handled
        // in frames that are gone before the answer goes out: a streamed
        // answer may last long, and only this one waits through it.
        Handled handled = co_await next_request(std::exchange(first, false));
        bool open = handled.open;
        if (handled.reply) {
            const bool keep_alive = handled.keep_alive && !m_stopping;
            open = co_await write_reply(*handled.reply, handled.version, keep_alive, handled.head);
            if (handled.over_limit) co_await linger();
            open = open && keep_alive;
        }
        // A large body or answer leaves its memory with the allocator.
        if (m_moved >= k_release_after_body) m_rules->release->request();
        if (!open || m_stopping) break;
    }
    m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

Task<Session::Handled> Session::next_request(bool first) {
    Handled handled = co_await take_request(first);
    if (handled.pending.valid()) handled.reply = co_await std::move(handled.pending);
    co_return handled;
}

// Not a coroutine: the answer goes straight into the frame that writes it,
// with no copy of it left in the caller's, which lasts as long as the connection.
Task<bool> Session::write_reply(Reply& reply, unsigned version, bool keep_alive, bool head) {
    if (std::holds_alternative<Response>(reply))
        return write_response(std::get<Response>(std::move(reply)), version, keep_alive, head);
    return write_stream(std::get<Streamed>(std::move(reply)), version, keep_alive, head);
}

Task<Session::Handled> Session::take_request(bool first) {
    m_moved = 0;
    m_idle = true;
    bhttp::request_parser<bhttp::string_body> parser;
    ReadOutcome outcome = co_await read_head(parser, first);
    m_idle = false;
    if (outcome == ReadOutcome::complete) co_return co_await handle_request(parser);
    // A request we can't read gets its refusal; a closed connection gets nothing.
    if (outcome != ReadOutcome::gone && !m_stopping && m_socket.is_open()) {
        co_await write_response(refusal_answer(outcome), 11, false, false);
        co_await linger();
    }
    co_return Handled{};
}

// The body's limit and its part of a budget follow from the route and from
// who the access check found: nothing of the body is read before both are known.
Task<Session::Handled> Session::handle_request(bhttp::request_parser<bhttp::string_body>& parser) {
    auto& message = parser.get();
    Handled handled;
    handled.version = message.version();
    handled.head = message.method() == bhttp::verb::head;
    Request request = to_request(message.base(), {});
    Router::Admission admission = co_await admit(request);
    if (!admission.route) {
        give_back_room();
        // What the client sends of a body it was refused is drained, not read.
        const bool unread = !parser.is_done();
        const bool keep_alive = message.keep_alive() && !unread && !m_stopping;
        bool open = co_await write_response(std::move(*admission.refusal), handled.version, keep_alive, handled.head);
        if (unread && open) co_await linger();
        handled.open = open && keep_alive;
        co_return handled;
    }
    const Route& route = *admission.route;
    if (route.options.body == BodyUse::stream) {
        handled.open = co_await serve_streamed_body(parser, std::move(request), route);
        co_return handled;
    }

    const ServerLimits& limits = m_rules->limits;
    const bool open_route = route.access && allows(route.access->callers, Caller::anyone);
    std::size_t limit = route.options.body == BodyUse::none ? k_unread_body_limit : k_body_limit;
    if (open_route) limit = std::min(limit, limits.open_body_per_peer);
    // Held until the handler is done with the body.
    auto share = std::make_unique<BodyShare>(open_route ? m_rules->open_budget : m_rules->budget,
                                             open_route ? nullptr : m_rules->small_budget,
                                             m_counted ? m_peer_text : std::string());
    ReadOutcome outcome = co_await read_rest(parser, *share, limit);
    if (outcome == ReadOutcome::gone) co_return handled;
    handled.over_limit = outcome == ReadOutcome::over_limit;
    if (outcome != ReadOutcome::complete && !handled.over_limit) {
        share->release();  // nothing of the body is kept while the refusal goes out
        if (!m_stopping && m_socket.is_open()) {
            co_await write_response(refusal_answer(outcome), handled.version, false, false);
            co_await linger();
        }
        co_return handled;
    }
    give_back_room();
    handled.keep_alive = message.keep_alive() && !handled.over_limit;
    m_moved += message.body().size();
    request.body = std::move(message.body());
    // The head as read isn't kept while the answer runs: the request has it all.
    (void)parser.release();
    // Awaited by run() once this frame and the reading's are gone: a handler
    // may wait long for its answer (an upstream's first byte), and many
    // connections may be waiting so at once.
    std::optional<std::size_t> limit_passed;
    if (handled.over_limit) limit_passed = limit;
    handled.pending = respond(route, std::move(request), limit_passed, std::move(share));
    co_return handled;
}

// The room of a first read isn't kept while the rest of a head is waited for
// or the request is answered (a client's bytes sent ahead stay); a kept-alive
// connection's usual room is, for its next request.
void Session::give_back_room() {
    if (m_buffer.capacity() > k_next_read) m_buffer.shrink_to_fit();
}

Task<Router::Admission> Session::admit(Request& request) {
    try {
        co_return co_await m_router->admit(request);
    } catch (const std::exception& e) {
        co_return Router::Admission{nullptr, text_response(500, e.what())};
    }
}

namespace {

// A stray exception becomes an error answer. `share` is held until the
// handler is done with the body.
Task<Reply> guarded_answer(Task<Reply> handling, [[maybe_unused]] std::unique_ptr<BodyShare> share) {
    try {
        co_return co_await std::move(handling);
    } catch (const std::exception& e) {
        co_return text_response(500, e.what());
    }
}

}  // namespace

// `share` gives the body's part of its budget back once the handler is done.
Task<Reply> Session::respond(const Route& route, Request request, std::optional<std::size_t> limit_passed,
                             std::unique_ptr<BodyShare> share) {
    auto handling = m_router->respond(route, std::move(request), limit_passed);
    return guarded_answer(std::move(handling), std::move(share));
}

// The handler reads the body itself while it runs; whatever it left unread
// ends the connection once the answer is out.
Task<bool> Session::serve_streamed_body(bhttp::request_parser<bhttp::string_body>& parser, Request request,
                                        const Route& route) {
    auto& head = parser.get();
    unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    bool is_head = head.method() == bhttp::verb::head;
    bool expects_continue = beast::iequals(head[bhttp::field::expect], "100-continue");
    auto body = std::make_shared<SocketBodyStream>(shared_from_this(), std::move(parser), expects_continue,
                                                   m_rules->limits);
    request.body_stream = body;
    Reply reply = co_await respond(route, std::move(request), std::nullopt);
    // A producer running beside a read of the body would read the socket twice over.
    body->close();
    bool complete = body->complete();
    keep_alive = keep_alive && complete && !m_stopping;
    bool open = co_await write_reply(reply, version, keep_alive, is_head);
    if (!complete && open) co_await linger();
    // The room made for reading the body isn't kept for the next request.
    m_buffer.shrink_to_fit();
    co_return open && keep_alive;
}

void Session::stop() {
    asio::dispatch(m_socket.get_executor(), [self = shared_from_this()] {
        self->m_stopping = true;
        error_code ignored;
        if (self->m_idle) self->m_socket.cancel(ignored);
    });
}

void Session::drop_if_idle() {
    asio::dispatch(m_socket.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        if (self->m_idle) self->m_socket.close(ignored);
    });
}

}  // namespace orvel::http::serving
