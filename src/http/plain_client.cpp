// The light path of the shared HTTP client (see plain_client.hpp): requests
// written and answers read by Beast, one connection per request at a time,
// kept for the next request on the same event loop.

#include "http/plain_client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <tuple>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/text.hpp"
#include "http/awaitable_result.hpp"
#include "http/deadline_race.hpp"
#include "platform/descriptors.hpp"
#include "platform/socket_options.hpp"

namespace orvel::http::plain {

namespace {

namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Piece = std::optional<std::string>;

// The whole head of an answer, as libcurl allows about as much.
constexpr std::size_t k_head_limit = 64 * 1024;
// One read from the network, on the reading thread's stack: what a stream
// holds between its pieces is only what it has not handed out yet.
constexpr std::size_t k_read_size = 16 * 1024;
// Connections kept for later on one event loop, and for how long.
constexpr std::size_t k_max_idle = 64;
constexpr auto k_idle_limit = std::chrono::seconds(90);
constexpr int k_keepalive_seconds = 15;
constexpr int k_keepalive_probes = 3;

// Headers that decide how the message is framed or where it goes: a request
// that sets one itself goes the full way, which has long handled them.
constexpr std::array<std::string_view, 6> k_framing_headers = {
    "host", "content-length", "transfer-encoding", "expect", "connection", "upgrade",
};

}  // namespace

struct Target {
    std::vector<tcp::endpoint> endpoints;  // tried in turn
    std::string key;                       // connections to the same place are shared by this
    std::string host_header;
    std::string request_target;
};

Result<void> check_request(const ClientRequest& request) {
    if (!valid_token(request.method)) return fail("invalid method \"" + request.method + "\"");
    for (const auto& [name, value] : request.headers) {
        if (!valid_token(name)) return fail("invalid header name \"" + name + "\"");
        if (!valid_header_value(value)) return fail("invalid value for header " + name);
    }
    return {};
}

namespace {

bool has_dot_segment(std::string_view path) {
    for (std::string_view dot : {"/./", "/../"})
        if (path.find(dot) != std::string_view::npos) return true;
    return path.ends_with("/.") || path.ends_with("/..");
}

std::optional<Target> target_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::http || u.has_userinfo()) return std::nullopt;
    if (has_dot_segment(u.encoded_path())) return std::nullopt;
    std::uint16_t port = 80;
    if (u.has_port() && !u.port().empty()) {
        port = u.port_number();
        if (port == 0) return std::nullopt;
    }
    Target t;
    std::string host(u.encoded_host());
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            t.endpoints.emplace_back(asio::ip::address_v4(u.host_ipv4_address().to_bytes()), port);
            break;
        case boost::urls::host_type::ipv6:
            t.endpoints.emplace_back(asio::ip::address_v6(u.host_ipv6_address().to_bytes()), port);
            break;
        case boost::urls::host_type::name:
            // The one name that needs no resolver; any other goes the full way.
            if (to_lower_ascii(host) != "localhost") return std::nullopt;
            t.endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
            t.endpoints.emplace_back(asio::ip::address_v6::loopback(), port);
            break;
        default: return std::nullopt;
    }
    t.host_header = port == 80 ? host : host + ":" + std::to_string(port);
    t.key = to_lower_ascii(host) + ":" + std::to_string(port);
    t.request_target = std::string(u.encoded_target());
    if (t.request_target.empty() || t.request_target.front() != '/') t.request_target.insert(0, "/");
    return t;
}

// Longer addresses are read again each time rather than kept.
constexpr std::size_t k_kept_url_bytes = 2048;

// `target_of(url)`, shared, or null; the last few addresses read on this
// thread are kept, as a program asks the same servers over and over and
// reading the address is most of choosing the path.
std::shared_ptr<const Target> recent_target(std::string_view url) {
    struct Seen {
        std::string url;
        std::shared_ptr<const Target> target;
    };
    thread_local std::array<std::optional<Seen>, 4> recent;
    thread_local std::size_t next = 0;
    for (const auto& seen : recent)
        if (seen && seen->url == url) return seen->target;
    auto target = target_of(url);
    auto shared = target ? std::make_shared<const Target>(std::move(*target)) : nullptr;
    if (url.size() > k_kept_url_bytes) return shared;
    recent[next] = Seen{std::string(url), shared};
    next = (next + 1) % recent.size();
    return shared;
}

// ---- answers ----

// Beast's parser, keeping the status, the head's fields and the body that
// has arrived and not been handed on.
class AnswerParser final : public bhttp::basic_parser<false> {
public:
    // `limit`: the most of the body taken, when it is collected whole.
    AnswerParser(bool head_only, std::optional<std::size_t> limit) {
        header_limit(k_head_limit);
        if (limit) body_limit(*limit);
        else body_limit(boost::none);
        eager(true);
        skip(head_only);
    }

    int status = 0;
    Headers headers;
    std::string body;

private:
    void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                         error_code&) override {}
    // Beast takes any three digits; a status below 100 is no HTTP answer,
    // and libcurl refuses it too.
    void on_response_impl(int code, boost::beast::string_view, int, error_code& ec) override {
        if (code < 100) ec = bhttp::error::bad_status;
        status = code;
    }
    void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                       error_code&) override {
        // Trailers come after the head and are not kept.
        if (!is_header_done()) headers.add(std::string(name), std::string(trim_blanks(value)));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_finish_impl(error_code&) override {}
};

}  // namespace

// ---- connections ----

class Connection;

// The connections of one client on one event loop: the ones kept for later,
// and every open one, so that closing the client can end them.
class Loop final : public LoopUser, public std::enable_shared_from_this<Loop> {
public:
    explicit Loop(asio::any_io_executor ex) : m_executor(std::move(ex)) {
        // Brings the services that connections use in before the registry
        // (see PerLoop::get), so that they are shut down after it.
        tcp::socket unused_socket(m_executor);
        asio::steady_timer unused_timer(m_executor);
    }

    const asio::any_io_executor& executor() const { return m_executor; }
    bool usable() override {
        std::lock_guard guard(m_lock);
        return !m_closed;
    }
    void close() override;

    // A kept connection to `key`, the most recently used first.
    std::shared_ptr<Connection> take(const std::string& key);
    void keep(std::shared_ptr<Connection> connection);

    // Every open connection is listed while it exists.
    std::list<Connection*>::iterator enlist(Connection* connection) {
        std::lock_guard guard(m_lock);
        return m_open.insert(m_open.end(), connection);
    }
    void forget(std::list<Connection*>::iterator place) {
        std::lock_guard guard(m_lock);
        m_open.erase(place);
    }

private:
    asio::any_io_executor m_executor;
    std::mutex m_lock;
    bool m_closed = false;
    std::list<Connection*> m_open;
    std::vector<std::shared_ptr<Connection>> m_idle;  // oldest first
};

// What a wait for the other end is for: a lapse names it.
enum class Step { request, head, body };
// Why we ended a connection's traffic ourselves, if we did.
enum class Cut { none, client_closed, too_quiet, past_deadline };

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Loop> loop, std::string key)
        : socket(loop->executor()),
          key(std::move(key)),
          m_loop(std::move(loop)),
          m_place(m_loop->enlist(this)),
          m_timer(m_loop->executor()) {}
    ~Connection() {
        m_loop->forget(m_place);
        // The registered end goes before the socket, while the port is still ours.
        own.release();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // From any thread: ends the connection's traffic at once (a read that
    // waits sees the end); the socket itself is closed on its own loop.
    void shut_down() {
        std::lock_guard guard(m_lock);
        cut_locked(Cut::client_closed);
    }
    // On the connection's loop: closes the socket, so that its peer sees it
    // and waits on it end.
    void close() {
        std::lock_guard guard(m_lock);
        stop_watch_locked();
        error_code ignored;
        socket.close(ignored);
    }
    bool client_closed() { return cut() == Cut::client_closed; }
    Cut cut() {
        std::lock_guard guard(m_lock);
        return m_cut;
    }
    Step step() {
        std::lock_guard guard(m_lock);
        return m_step;
    }

    // The limits of the exchange now on this connection, one or both: each
    // wait for the other end lasts at most `quiet`, and all of them end by
    // `deadline`.
    // The connection's own timer watches each wait while it lasts, in place
    // of a race (a strand and a state of its own) for every piece of a
    // stream; a reader that holds a stream and reads nothing leaves no timer
    // behind.
    void watch(std::optional<std::chrono::milliseconds> quiet, std::optional<Clock::time_point> deadline) {
        std::lock_guard guard(m_lock);
        m_quiet = quiet;
        m_deadline = deadline;
        m_waiting = false;
    }
    // A wait for `step` that counts from `since`; one that runs over ends
    // the traffic as shut_down() does, and cut() says why.
    void waiting(Step step, Clock::time_point since) {
        std::lock_guard guard(m_lock);
        m_step = step;
        m_since = since;
        m_waiting = true;
        arm_locked();
    }
    void done_waiting() {
        std::lock_guard guard(m_lock);
        stop_watch_locked();
    }
    // Both under the lock, as the client's shut_down may come meanwhile.
    // Takes `fd` on as the socket.
    error_code adopt(const tcp& protocol, tcp::socket::native_handle_type fd) {
        std::lock_guard guard(m_lock);
        error_code ec;
        socket.assign(protocol, fd, ec);
        return ec;
    }
    // The wait for the connection to come up left the loop watching the socket
    // for room to write as well, and every later wait for an answer would wake
    // the loop once more for that: registered afresh, it is watched for reads
    // alone (a request goes out in one write that seldom waits).
    error_code register_afresh(const tcp& protocol) {
        std::lock_guard guard(m_lock);
        error_code ec;
        auto fd = socket.release(ec);
        if (ec) return ec;
        socket.assign(protocol, fd, ec);
        if (ec) {
            platform::close_socket(fd);
            return ec;
        }
        socket.non_blocking(true, ec);
        return ec;
    }
    const std::shared_ptr<Loop>& loop() const { return m_loop; }

    tcp::socket socket;
    OwnConnection own;
    std::string key;
    Clock::time_point idle_since;
    bool reused = false;

private:
    Clock::time_point due_locked() const {
        if (!m_quiet) return m_deadline.value_or(Clock::time_point::max());
        const auto quiet_end = m_since + *m_quiet;
        return m_deadline ? std::min(quiet_end, *m_deadline) : quiet_end;
    }
    void arm_locked() {
        m_armed = true;
        m_timer.expires_at(due_locked());
        m_timer.async_wait([weak = weak_from_this(), arming = ++m_arming](error_code ec) {
            if (ec) return;
            if (auto c = weak.lock()) c->on_timer(arming);
        });
    }
    void on_timer(std::uint64_t arming) {
        std::lock_guard guard(m_lock);
        if (arming != m_arming) return;  // that wait is over
        m_armed = false;
        if (!m_waiting || m_cut != Cut::none) return;
        const auto now = Clock::now();
        if (now < due_locked()) return arm_locked();
        cut_locked(m_deadline && now >= *m_deadline ? Cut::past_deadline : Cut::too_quiet);
    }
    void stop_watch_locked() {
        m_waiting = false;
        if (!m_armed) return;
        m_armed = false;
        ++m_arming;
        m_timer.cancel();
    }
    void cut_locked(Cut why) {
        if (m_cut == Cut::none) m_cut = why;
        error_code ignored;
        if (socket.is_open()) socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    std::shared_ptr<Loop> m_loop;
    std::list<Connection*>::iterator m_place;
    std::mutex m_lock;
    Cut m_cut = Cut::none;
    // The watch over the waits, all under m_lock.
    asio::steady_timer m_timer;
    std::optional<std::chrono::milliseconds> m_quiet;
    std::optional<Clock::time_point> m_deadline;
    Clock::time_point m_since;
    Step m_step = Step::request;
    bool m_waiting = false;
    bool m_armed = false;
    std::uint64_t m_arming = 0;
};

void Loop::close() {
    std::vector<std::shared_ptr<Connection>> idle;
    {
        std::lock_guard guard(m_lock);
        if (m_closed) return;
        m_closed = true;
        idle.swap(m_idle);
        for (Connection* c : m_open) c->shut_down();
    }
    // Destroyed here, outside the lock that their destructors take.
}

namespace {

// True when a kept connection can carry another request: nothing waits to
// be read on it, and its peer has not closed it.
bool still_open(Connection& c) {
    char byte = 0;
    error_code ec;
    c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return not_yet(ec);
}

}  // namespace

std::shared_ptr<Connection> Loop::take(const std::string& key) {
    for (;;) {
        std::shared_ptr<Connection> found;
        {
            std::lock_guard guard(m_lock);
            if (m_closed) return nullptr;
            const auto too_old = Clock::now() - k_idle_limit;
            for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
                if ((*it)->key != key || (*it)->idle_since < too_old) continue;
                found = std::move(*it);
                m_idle.erase(std::next(it).base());
                break;
            }
        }
        if (!found) return nullptr;
        if (still_open(*found)) return found;
    }
}

void Loop::keep(std::shared_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    // What is let go is destroyed after the lock is released: its
    // destructors take it.
    std::vector<std::shared_ptr<Connection>> dropped;
    std::lock_guard guard(m_lock);
    if (m_closed) {
        dropped.push_back(std::move(connection));
        return;
    }
    const auto too_old = connection->idle_since - k_idle_limit;
    auto stale = std::find_if(m_idle.begin(), m_idle.end(), [&](const auto& c) { return c->idle_since >= too_old; });
    std::move(m_idle.begin(), stale, std::back_inserter(dropped));
    m_idle.erase(m_idle.begin(), stale);
    if (m_idle.size() >= k_max_idle) {
        dropped.push_back(std::move(m_idle.front()));
        m_idle.erase(m_idle.begin());
    }
    m_idle.push_back(std::move(connection));
}

namespace {

std::string millis(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

void set_options(tcp::socket& s) {
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    s.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    using KeepIdle = asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(IPPROTO_TCP), TCP_KEEPIDLE>;
    using KeepInterval = asio::detail::socket_option::integer<BOOST_ASIO_OS_DEF(IPPROTO_TCP), TCP_KEEPINTVL>;
    s.set_option(KeepIdle(k_keepalive_seconds), ignored);
    s.set_option(KeepInterval(k_keepalive_seconds), ignored);
#endif
    (void)platform::set_keepalive_probes(static_cast<platform::NativeSocket>(s.native_handle()), k_keepalive_probes);
    // Our own reads try the socket without waiting; Asio's waits are unchanged.
    s.non_blocking(true, ignored);
}

// A socket for `peer`, not inherited by programs we start; one to a loopback
// address is bound first and its end registered (see OwnConnections).
Result<void> open_for(Connection& c, const tcp::endpoint& peer, const std::shared_ptr<OwnConnections>& own) {
    const tcp protocol = peer.protocol();
    auto opened = platform::open_socket(protocol.family(), protocol.type(), protocol.protocol());
    if (!opened) return fail(opened.error());
    auto ec = c.adopt(protocol, static_cast<tcp::socket::native_handle_type>(*opened));
    if (ec) {
        platform::close_socket(static_cast<int>(*opened));
        return fail(ec.message());
    }
    if (own && peer.address().is_loopback()) {
        const tcp::endpoint any_port(peer.address(), 0);
        auto port = platform::bind_to_free_port(*opened, any_port.data(), any_port.size());
        if (port) c.own = OwnConnection(own, {peer.address(), *port});
    }
    set_options(c.socket);
    return {};
}


// `exchange_deadline`: the whole request's, which covers connecting too.
Task<Result<std::shared_ptr<Connection>>> connect(std::shared_ptr<Loop> loop, std::shared_ptr<const Target> target,
                                                  Settings settings,
                                                  std::optional<Clock::time_point> exchange_deadline) {
    const auto connect_deadline = Clock::now() + settings.connect_timeout;
    const auto deadline = std::min(connect_deadline, exchange_deadline.value_or(connect_deadline));
    std::string failure = "no address";
    for (const auto& peer : target->endpoints) {
        auto c = std::make_shared<Connection>(loop, target->key);
        auto opened = open_for(*c, peer, settings.own);
        if (!opened) {
            failure = opened.error();
            continue;
        }
        auto connecting = [&](auto token) { return c->socket.async_connect(peer, std::move(token)); };
        auto done = co_await before<std::tuple<error_code>>(deadline, connecting);
        if (!done) co_return fail("timed out: no connection to " + target->host_header + " in time");
        auto [ec] = *done;
        if (c->client_closed()) co_return fail(k_client_closed);
        if (!ec) ec = c->register_afresh(peer.protocol());
        if (!ec) co_return c;
        failure = ec.message();
    }
    co_return fail("could not connect: " + target->host_header + ": " + failure);
}

// A request's head and its body as they go out: Beast writes the head, the
// body is the request's own, which outlives the exchange.
using OutgoingBody = bhttp::span_body<const char>;
using RequestHead = bhttp::request<OutgoingBody>;

// The request as libcurl would write it for the full path: the request
// line, Host, the caller's headers, Accept unless given, and the body's
// length where a body goes along (never chunked: its size is known).
Result<RequestHead> request_head(const ClientRequest& req, const Target& target) {
    RequestHead head;
    try {
        head.method_string(req.method);
        head.target(target.request_target);
        head.version(11);
        head.set(bhttp::field::host, target.host_header);
        for (const auto& [name, value] : req.headers) head.insert(name, value);
        if (!req.headers.has("accept")) head.set(bhttp::field::accept, "*/*");
    } catch (const std::length_error&) {
        // Beast holds no name or value of 64 KiB or more.
        return fail("a header of the request is too long");
    }
    const bool has_body = !req.body.empty() || req.method == "POST";
    if (has_body && req.method != "HEAD") {
        head.content_length(req.body.size());
        head.body() = OutgoingBody::value_type(req.body.data(), req.body.size());
    }
    return head;
}

// An answer being read from its connection.
struct Answer {
    std::shared_ptr<Connection> connection;
    std::optional<AnswerParser> parser;
    bool head_only = false;
    std::optional<std::size_t> body_limit;  // collected bodies only
    std::string unparsed;  // an unfinished head or chunk line
    bool maybe_more = false;  // the last read filled the buffer
    bool received = false;
    Clock::time_point sent_at;  // when the request was all out
    std::chrono::milliseconds quiet_limit{0};
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> failure;  // set by stop(), or a failure already handed out
};

enum class Read { some, later, closed };

// The failure when we ended the connection's traffic ourselves.
std::optional<std::string> ended_here(const Answer& a) {
    const auto quiet = millis(a.quiet_limit);
    switch (a.connection->cut()) {
        case Cut::none: return std::nullopt;
        case Cut::client_closed: return std::string(k_client_closed);
        case Cut::past_deadline:
            return "timed out: no complete answer within " + millis(a.timeout.value_or(std::chrono::milliseconds(0)));
        case Cut::too_quiet: break;
    }
    switch (a.connection->step()) {
        case Step::request: return "timed out: the server took none of the request for " + quiet;
        case Step::head: return "timed out: no answer within " + quiet + " of the request";
        case Step::body: break;
    }
    return "timed out: the answer stalled for " + quiet;
}

// Feeds `data` to the parser, an interim 1xx answer passed over; keeps what
// it could not parse yet.
Result<void> feed(Answer& a, std::string_view data) {
    while (!data.empty()) {
        error_code ec;
        std::size_t used = a.parser->put(asio::buffer(data.data(), data.size()), ec);
        data.remove_prefix(used);
        if (ec == bhttp::error::need_more) break;
        if (ec == bhttp::error::body_limit)
            return fail("request failed: the answer is longer than " + std::to_string(a.body_limit.value_or(0)) +
                        " bytes");
        if (ec) return fail("request failed: " + ec.message());
        if (a.parser->is_header_done() && a.parser->status >= 100 && a.parser->status < 200 &&
            a.parser->status != 101) {
            a.parser.emplace(a.head_only, a.body_limit);
            continue;
        }
        if (a.parser->is_done() || used == 0) break;
    }
    a.unparsed.assign(data.data(), data.size());
    if (a.unparsed.empty()) std::string().swap(a.unparsed);
    return {};
}

// One read of what the socket holds, parsed at once. The buffer is on this
// thread's stack: nothing is held for a connection while it waits.
Result<Read> read_once(Answer& a) {
    std::array<char, k_read_size> scratch;
    error_code ec;
    std::size_t n = a.connection->socket.read_some(asio::buffer(scratch), ec);
    if (not_yet(ec)) {
        a.maybe_more = false;
        return Read::later;
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return Read::closed;
    if (ec) {
        if (auto ended = ended_here(a)) return fail(*ended);
        return fail("request failed: " + ec.message());
    }
    a.received = true;
    a.maybe_more = n == scratch.size();
    if (a.unparsed.empty()) {
        auto fed = feed(a, std::string_view(scratch.data(), n));
        if (!fed) return tl::unexpected(fed.error());
        return Read::some;
    }
    std::string joined = std::move(a.unparsed);
    joined.append(scratch.data(), n);
    auto fed = feed(a, joined);
    if (!fed) return tl::unexpected(fed.error());
    return Read::some;
}

// The wait for more of the answer starts: the head is waited for from the
// end of the request, each piece of the body from the read before. Apart
// from read_more(): written there as two conditional expressions, clang's
// sanitized build counted the head's waits as the body's.
void wait_for_answer(Answer& a) {
    if (a.parser->is_header_done()) a.connection->waiting(Step::body, Clock::now());
    else a.connection->waiting(Step::head, a.sent_at);
}

// Reads until the parser has taken something new; a connection that closes
// ends a body that runs until then, and is a failure anywhere else.
Task<Result<Read>> read_more(Answer* a) {
    for (;;) {
        if (a->maybe_more) {
            auto got = read_once(*a);
            if (!got || *got != Read::later) co_return got;
        }
        auto& c = *a->connection;
        wait_for_answer(*a);
        auto [ec] = co_await c.socket.async_wait(tcp::socket::wait_read, as_result);
        c.done_waiting();
        if (a->failure) co_return fail(*a->failure);
        if (auto ended = ended_here(*a)) co_return fail(*ended);
        if (ec == asio::error::operation_aborted) co_return fail(k_cancelled);
        if (ec) co_return fail("request failed: " + ec.message());
        auto got = read_once(*a);
        if (!got || *got != Read::later) co_return got;
    }
}

// The connection closed: the end of a body that runs until then, a
// failure anywhere else.
Result<void> closed_by_peer(Answer& a) {
    if (auto ended = ended_here(a)) return fail(*ended);
    if (a.parser->is_header_done() && a.parser->need_eof()) {
        error_code ec;
        a.parser->put_eof(ec);
        if (!ec) return {};
    }
    if (!a.received) return fail("request failed: the connection closed without an answer");
    return fail("request failed: the connection closed before the answer was complete");
}

// The connection goes back to its loop when the answer left it as it was.
void done_with(Answer& a) {
    auto c = std::move(a.connection);
    if (!c) return;
    if (a.parser->is_done() && a.parser->keep_alive() && a.unparsed.empty() && !a.maybe_more) {
        c->reused = false;
        auto loop = c->loop();
        loop->keep(std::move(c));
        return;
    }
    c->close();
}

struct Outgoing {
    RequestHead head;
    bool head_only = false;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::size_t> body_limit;
};

// `collected`: the answer's body is gathered whole, within the limit.
Result<Outgoing> outgoing(const ClientRequest& request, const Target& target, const Settings& settings,
                          bool collected) {
    auto head = request_head(request, target);
    if (!head) return tl::unexpected(head.error());
    Outgoing out;
    out.head = std::move(*head);
    out.head_only = request.method == "HEAD";
    out.timeout = request.timeout;
    if (collected) out.body_limit = settings.collected_body_limit;
    return out;
}

// Writes what the socket takes without waiting: the error that stopped it,
// would_block when the socket is full.
error_code write_now(tcp::socket& socket, bhttp::request_serializer<OutgoingBody>& serializer) {
    error_code ec;
    while (!serializer.is_done() && !ec) bhttp::write_some(socket, serializer, ec);
    return ec;
}

// Writes what is left of the request as the socket makes room, each wait
// within the quiet limit.
Task<error_code> write_rest(Connection* c, bhttp::request_serializer<OutgoingBody>* serializer) {
    error_code ec = asio::error::would_block;
    while (not_yet(ec)) {
        c->waiting(Step::request, Clock::now());
        auto [waited] = co_await c->socket.async_wait(tcp::socket::wait_write, as_result);
        c->done_waiting();
        ec = waited ? waited : write_now(c->socket, *serializer);
    }
    co_return ec;
}

std::unique_ptr<Answer> new_answer(const Outgoing& out, const Settings& settings) {
    auto a = std::make_unique<Answer>();
    a->timeout = out.timeout;
    a->quiet_limit = settings.quiet_limit;
    a->head_only = out.head_only;
    a->body_limit = out.body_limit;
    a->parser.emplace(out.head_only, out.body_limit);
    return a;
}

// Writes the request and reads the answer's head. A kept connection that
// turns out closed before any answer came is given up for a new one, once:
// the server never saw the request.
Task<Result<std::unique_ptr<Answer>>> exchange(std::shared_ptr<Loop> loop, std::shared_ptr<const Target> target,
                                               Settings settings, Outgoing out) {
    std::optional<Clock::time_point> deadline;
    if (out.timeout) deadline = Clock::now() + std::max(*out.timeout, std::chrono::milliseconds(1));
    for (int attempt = 0;; ++attempt) {
        auto a = new_answer(out, settings);
        a->connection = attempt == 0 ? loop->take(target->key) : nullptr;
        if (a->connection) {
            a->connection->reused = true;
        } else {
            auto made = co_await connect(loop, target, settings, deadline);
            if (!made) co_return tl::unexpected(made.error());
            a->connection = std::move(*made);
        }
        // A caller's own time limit for the whole exchange replaces the quiet
        // limit: it knows how long its server may think before answering.
        const auto quiet = deadline ? std::nullopt : std::optional(settings.quiet_limit);
        a->connection->watch(quiet, deadline);
        const bool may_retry = a->connection->reused;
        // The request nearly always fits the socket's room at once; only
        // what is left waits.
        bhttp::request_serializer<OutgoingBody> serializer(out.head);
        auto ec = write_now(a->connection->socket, serializer);
        if (not_yet(ec)) ec = co_await write_rest(a->connection.get(), &serializer);
        if (auto ended = ended_here(*a)) co_return fail(*ended);
        if (ec == asio::error::operation_aborted) co_return fail(k_cancelled);
        if (ec && may_retry) continue;
        if (ec) co_return fail("request failed: " + ec.message());
        a->sent_at = Clock::now();
        while (!a->parser->is_header_done()) {
            auto got = co_await read_more(a.get());
            if (!got) co_return tl::unexpected(got.error());
            if (*got != Read::closed) continue;
            if (may_retry && !a->received) break;
            co_return fail(closed_by_peer(*a).error());
        }
        if (!a->parser->is_header_done()) continue;  // retried on a new connection
        co_return a;
    }
}

bool is_redirect_to_follow(const ClientRequest& req, const Answer& a) {
    int status = a.parser->status;
    return req.follow_redirects && status >= 300 && status < 400 && status != 304 &&
           a.parser->headers.has("location");
}

// The request that the redirect asks for, as libcurl makes it by default: a
// POST becomes a GET on 301, 302 and 303, any other body is dropped on
// those, and credentials stay with the address they were given for.
Result<HandOver> hand_over(ClientRequest req, const Answer& a) {
    auto base = boost::urls::parse_uri(req.url);
    auto reference = boost::urls::parse_uri_reference(*a.parser->headers.get("location"));
    boost::urls::url next;
    if (!base || !reference || !boost::urls::resolve(*base, *reference, next))
        return fail("request failed: the redirect's address does not parse");
    next.remove_fragment();
    int status = a.parser->status;
    if (status == 301 || status == 302 || status == 303) {
        const bool had_body = !req.body.empty() || req.method == "POST";
        if (req.method == "POST") req.method = "GET";
        if (had_body || status == 303) req.body.clear();
    }
    auto same_place = [&] {
        auto old_target = target_of(req.url);
        auto new_target = target_of(next.buffer());
        return old_target && new_target && old_target->key == new_target->key;
    };
    if (!same_place()) {
        req.headers.remove("authorization");
        req.headers.remove("cookie");
    }
    req.url = next.buffer();
    HandOver over;
    over.request = std::move(req);
    over.redirects_used = 1;
    return over;
}

Task<Result<Piece>> at_once(Result<std::optional<std::string>> piece) { co_return piece; }

// An answer read piece by piece: each read happens only when the reader asks
// for a piece, so a reader that stops reading stops the connection.
class PlainStream final : public ResponseStream {
public:
    explicit PlainStream(std::unique_ptr<Answer> answer) : m_answer(std::move(answer)) {}
    ~PlainStream() override {
        if (m_answer->connection) m_answer->connection->close();
    }

    int status() const override { return m_answer->parser->status; }
    const Headers& headers() const override { return m_answer->parser->headers; }
    std::optional<std::string> take_ready_piece() override {
        if (m_answer->failure || m_answer->parser->body.empty()) return std::nullopt;
        return std::exchange(m_answer->parser->body, std::string());
    }

    void stop(std::string reason) override {
        if (m_answer->failure) return;
        m_answer->failure = std::move(reason);
        if (m_answer->connection) m_answer->connection->close();
    }

    // Not a coroutine itself: a piece that is there costs no wait.
    Task<Result<Piece>> next() override {
        if (auto now = take()) return at_once(std::move(*now));
        return read_piece(m_answer.get());
    }

private:
    std::optional<Result<Piece>> take() { return take_from(*m_answer); }

    static std::optional<Result<Piece>> take_from(Answer& a) {
        if (a.failure) return Result<Piece>(fail(*a.failure));
        if (!a.parser->body.empty()) {
            Piece piece(std::move(a.parser->body));
            a.parser->body = std::string();
            return Result<Piece>(std::move(piece));
        }
        if (a.parser->is_done()) {
            done_with(a);
            return Result<Piece>(Piece());
        }
        return std::nullopt;
    }

    static Task<Result<Piece>> read_piece(Answer* a) {
        for (;;) {
            auto got = co_await read_more(a);
            if (got && *got == Read::closed) {
                auto ended = closed_by_peer(*a);
                if (!ended) got = tl::unexpected(ended.error());
            }
            if (!got) {
                // A failure is handed out once; what follows fails the same.
                if (!a->failure) a->failure = got.error();
                if (a->connection) a->connection->close();
                co_return fail(*a->failure);
            }
            if (auto now = take_from(*a)) co_return std::move(*now);
        }
    }

    std::unique_ptr<Answer> m_answer;
};

}  // namespace

// ---- the client ----

PlainClient::PlainClient(Settings settings) : m_settings(std::move(settings)) {}

PlainClient::~PlainClient() { close(); }

void PlainClient::close() { m_loops.close(); }

std::shared_ptr<Loop> PlainClient::loop_for(const asio::any_io_executor& ex) {
    return m_loops.get(ex, [](asio::any_io_executor loop) { return std::make_shared<Loop>(std::move(loop)); });
}

std::shared_ptr<const Target> PlainClient::route(const ClientRequest& request, bool proxied) {
    if (proxied || request.body_source || request.https_only) return nullptr;
    for (auto name : k_framing_headers)
        if (request.headers.has(name)) return nullptr;
    return recent_target(request.url);
}

Task<Result<Outcome<ClientResponse>>> PlainClient::send(ClientRequest request, std::shared_ptr<const Target> target) {
    auto loop = loop_for(co_await asio::this_coro::executor);
    if (!loop) co_return fail(k_client_closed);
    auto out = outgoing(request, *target, m_settings, true);
    if (!out) co_return tl::unexpected(out.error());
    auto opened = co_await exchange(loop, target, m_settings, std::move(*out));
    if (!opened) co_return tl::unexpected(opened.error());
    Answer& a = **opened;
    if (is_redirect_to_follow(request, a)) {
        a.connection->close();
        auto over = hand_over(std::move(request), a);
        if (!over) co_return tl::unexpected(over.error());
        co_return Outcome<ClientResponse>(std::move(*over));
    }
    while (!a.parser->is_done()) {
        auto got = co_await read_more(&a);
        if (got && *got == Read::closed) {
            auto ended = closed_by_peer(a);
            if (!ended) got = tl::unexpected(ended.error());
        }
        if (!got) {
            a.connection->close();
            co_return tl::unexpected(got.error());
        }
    }
    ClientResponse response{a.parser->status, std::move(a.parser->headers), std::move(a.parser->body)};
    done_with(a);
    co_return Outcome<ClientResponse>(std::move(response));
}

namespace {

// The stream of an answer whose head is in, or the redirect it asks for.
// Apart from open(): its frame waits for the head, and nothing of this need
// take room in it.
Result<Outcome<std::unique_ptr<ResponseStream>>> stream_of(ClientRequest request, std::unique_ptr<Answer> answer) {
    if (is_redirect_to_follow(request, *answer)) {
        answer->connection->close();
        auto over = hand_over(std::move(request), *answer);
        if (!over) return tl::unexpected(over.error());
        return Outcome<std::unique_ptr<ResponseStream>>(std::move(*over));
    }
    std::unique_ptr<ResponseStream> stream = std::make_unique<PlainStream>(std::move(answer));
    return Outcome<std::unique_ptr<ResponseStream>>(std::move(stream));
}

}  // namespace

Task<Result<Outcome<std::unique_ptr<ResponseStream>>>> PlainClient::open(ClientRequest request,
                                                                         std::shared_ptr<const Target> target) {
    auto loop = loop_for(co_await asio::this_coro::executor);
    if (!loop) co_return fail(k_client_closed);
    auto out = outgoing(request, *target, m_settings, false);
    if (!out) co_return tl::unexpected(out.error());
    auto opened = co_await exchange(loop, target, m_settings, std::move(*out));
    if (!opened) co_return tl::unexpected(opened.error());
    co_return stream_of(std::move(request), std::move(*opened));
}

}  // namespace orvel::http::plain
