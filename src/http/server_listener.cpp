// The local API's listener: the accept loop, each address's share of
// connections, and the hand-over of each accepted connection to a loop of
// the runtime, where its session runs (server_session.cpp).

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/server_session.hpp"
#include "platform/descriptors.hpp"
#include "platform/heap.hpp"

namespace orvel::http {

namespace serving {

namespace {

// An executor that runs its handlers one at a time: the loop itself when one
// thread runs it, else a strand over it. A strand over the loop's own
// executor type fits in an any_io_executor's own room; one over an
// any_io_executor does not, and is allocated apart for the socket and for
// every copy that a timer or a pending operation keeps.
asio::any_io_executor one_at_a_time(const asio::any_io_executor& loop, bool one_thread) {
    if (one_thread) return loop;
    if (const auto* own = loop.target<asio::io_context::executor_type>()) return asio::make_strand(*own);
    return asio::make_strand(loop);
}

// Where a connection runs.
asio::any_io_executor connection_executor(const LoopSeat& seat) {
    return one_at_a_time(seat.executor(), seat.on_one_thread());
}

// Where the listener takes connections and keeps its own state.
asio::any_io_executor listener_executor(const asio::any_io_executor& ex) {
    AcceptingLoop loop = accepting_loop_for(ex);
    return one_at_a_time(loop.executor, loop.one_thread);
}

class BeastListener : public Listener, public std::enable_shared_from_this<BeastListener> {
public:
    BeastListener(asio::any_io_executor ex, ServerLimits limits, std::shared_ptr<const OwnConnections> own,
                  AcceptFunction accept)
        : m_executor(ex),
          m_serial(listener_executor(ex)),
          m_acceptor(m_serial),
          m_drained(m_serial),
          m_rules(std::make_shared<SessionRules>(SessionRules{
              limits, std::make_shared<BodyBudget>(limits.body_budget, limits.body_budget_per_peer),
              std::make_shared<BodyBudget>(limits.small_body_budget, limits.small_body_per_peer),
              std::make_shared<BodyBudget>(limits.open_body_budget, limits.open_body_per_peer),
              std::make_shared<MemoryRelease>()})),
          m_own(std::move(own)),
          m_accept(accept ? accept : &platform::accept_kept_from_children) {}

    Result<void> open(const std::string& address, std::uint16_t port);
    std::uint16_t port() const override { return m_port; }
    Task<Result<void>> serve(std::shared_ptr<const Router> router) override;
    void stop() override;

private:
    Task<Result<void>> serve_serially(std::shared_ptr<const Router> router);
    Task<Result<void>> accept_loop(std::shared_ptr<const Router> router);
    Result<bool> take_one(const std::shared_ptr<const Router>& router, bool& out_of_handles);
    error_code accept_into(tcp::socket& socket, tcp::endpoint& peer);
    void start_session(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<const Router> router,
                       LoopSeat seat);
    void end_session(const std::shared_ptr<Session>& session);
    bool drop_idle_connections();
    void stop_serially();

    asio::any_io_executor m_executor;
    // Runs the listener's steps one at a time.
    asio::any_io_executor m_serial;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_drained;
    std::shared_ptr<const SessionRules> m_rules;
    std::shared_ptr<const OwnConnections> m_own;
    AcceptFunction m_accept;
    std::uint16_t m_port = 0;
    tcp m_protocol = tcp::v4();
    // Touched only on m_serial.
    bool m_stopped = false;
    std::set<std::shared_ptr<Session>> m_sessions;
    // The most sessions open at once since memory was last handed back, and
    // whether that was for a burst whose rest is still open.
    std::size_t m_sessions_peak = 0;
    bool m_after_burst = false;
    std::map<asio::ip::address, std::size_t> m_per_peer;
};

Result<void> BeastListener::open(const std::string& address, std::uint16_t port) {
    error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail(ec.message());
    tcp::endpoint endpoint(ip, port);
    m_protocol = endpoint.protocol();
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) platform::keep_from_children(m_acceptor.native_handle());
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Accepted connections inherit it: the answers' pieces go out as they are
    // written, without a call on each connection.
    if (!ec) m_acceptor.set_option(tcp::no_delay(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Connections are taken once the listener is readable, as many as wait.
    if (!ec) m_acceptor.non_blocking(true, ec);
    if (!ec) m_port = m_acceptor.local_endpoint(ec).port();
    if (ec) return fail(ec.message());
    return {};
}

Task<Result<void>> BeastListener::serve(std::shared_ptr<const Router> router) {
    // Everything the listener keeps is touched on m_serial only.
    co_return co_await asio::co_spawn(m_serial, serve_serially(std::move(router)), asio::use_awaitable);
}

Task<Result<void>> BeastListener::serve_serially(std::shared_ptr<const Router> router) {
    auto self = shared_from_this();
    Result<void> outcome = co_await accept_loop(std::move(router));
    stop_serially();
    while (!m_sessions.empty()) {
        m_drained.expires_at(asio::steady_timer::time_point::max());
        co_await m_drained.async_wait(as_result);
    }
    co_return outcome;
}

Task<Result<void>> BeastListener::accept_loop(std::shared_ptr<const Router> router) {
    while (!m_stopped) {
        auto [ec] = co_await m_acceptor.async_wait(tcp::acceptor::wait_read, as_result);
        if (m_stopped) break;
        if (ec && ec != asio::error::interrupted) co_return fail(ec.message());
        // One connection is taken for each look. The next look is the wait
        // above, which asks the system afresh and so finds at once any other
        // connection that waits, at the cost of the accept that would find
        // none. What the loop has queued, the new connection's first read
        // among it, runs before it, so that a request never waits on it.
        bool out_of_handles = false;
        auto taken = take_one(router, out_of_handles);
        if (!taken) co_return tl::unexpected(taken.error());
        if (out_of_handles) {
            // Out of file handles or memory: idle connections make room for
            // the ones waiting, else some connections must end first.
            asio::steady_timer pause(m_serial, drop_idle_connections() ? k_handles_freed_pause
                                                                       : k_out_of_handles_pause);
            co_await pause.async_wait(as_result);
        } else if (*taken) {
            co_await asio::post(m_serial, asio::use_awaitable);
        }
    }
    co_return Result<void>{};
}

// Accepts a connection that waits, straight onto the connection loop best
// placed for it then: the socket is registered with that loop's context only,
// and the peer's address comes with it. False when none waits.
Result<bool> BeastListener::take_one(const std::shared_ptr<const Router>& router, bool& out_of_handles) {
    while (!m_stopped) {
        LoopSeat seat = connection_loop_for(m_executor);
        tcp::socket socket(connection_executor(seat));
        tcp::endpoint peer;
        error_code ec = accept_into(socket, peer);
        if (ec == asio::error::would_block) return false;
        if (!ec) {
            start_session(std::move(socket), peer, router, std::move(seat));
            return true;
        } else if (ec.category() == asio::error::get_system_category() &&
                   platform::is_passing_accept_error(ec.value())) {
            continue;
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
            out_of_handles = true;
            return false;
        } else {
            return fail(ec.message());
        }
    }
    return false;
}

// What the acceptor's accept does, with the descriptor kept from children
// as it is made rather than by a call of its own.
error_code BeastListener::accept_into(tcp::socket& socket, tcp::endpoint& peer) {
    std::size_t length = peer.capacity();
    int error = 0;
    const int fd = m_accept(m_acceptor.native_handle(), peer.data(), length, error);
    if (fd < 0) return error_code(error, asio::error::get_system_category());
    peer.resize(length);
    error_code ec;
    {
        // The loop makes its record of the socket here when it has none free,
        // and keeps it for good: made among the blocks of the connections of
        // a burst, each would hold a page of theirs once they are gone.
        platform::LastingBlocksScope lasting;
        socket.assign(m_protocol, fd, ec);
    }
    if (ec) platform::close_socket(fd);
    return ec;
}

// The seat is held until the session ends.
void BeastListener::start_session(tcp::socket socket, const tcp::endpoint& peer, std::shared_ptr<const Router> router,
                                  LoopSeat seat) {
    error_code ec;
    // Decided here, before a byte is read: the program's own connection (a
    // relayed phone request, the window's probe) never waits on a share that
    // a local program may have filled.
    const bool counted = !(m_own && m_own->contains(peer));
    if (counted) {
        // One more from an address that has its share is closed before it costs anything.
        auto found = m_per_peer.find(peer.address());
        const std::size_t open = found == m_per_peer.end() ? 0 : found->second;
        if (open >= m_rules->limits.connections_per_peer) {
            socket.close(ec);
            return;
        }
        ++m_per_peer[peer.address()];
    }
    auto session = std::make_shared<Session>(std::move(socket), peer, m_port, counted, std::move(router), m_rules);
    m_sessions.insert(session);
    m_sessions_peak = std::max(m_sessions_peak, m_sessions.size());
    auto ended = [self = shared_from_this(), session, seat = std::move(seat)](std::exception_ptr) mutable {
        LoopSeat left = std::move(seat);
        asio::dispatch(self->m_serial, [self, session] { self->end_session(session); });
    };
    asio::co_spawn(session->executor(), session->run(),
                   asio::bind_cancellation_slot(session->producer_slot(), std::move(ended)));
}

void BeastListener::end_session(const std::shared_ptr<Session>& session) {
    m_sessions.erase(session);
    auto peer = session->counted() ? m_per_peer.find(session->peer()) : m_per_peer.end();
    if (peer != m_per_peer.end() && --peer->second == 0) m_per_peer.erase(peer);
    // Once most of a burst of connections has gone, and again once the rest
    // has, what their sessions held goes back to the system; the allocator
    // would keep it for good.
    const bool most_gone = m_sessions_peak >= k_release_after_sessions && m_sessions.size() <= m_sessions_peak / 4;
    if (most_gone || (m_after_burst && m_sessions.size() <= k_release_after_sessions / 16)) {
        m_rules->release->request();
        m_after_burst = most_gone;
        m_sessions_peak = m_sessions.size();
    }
    if (m_sessions.empty()) m_drained.cancel();
}

// Closes the idle connections of the address that holds the most of them;
// false when no connection is idle.
bool BeastListener::drop_idle_connections() {
    std::map<asio::ip::address, std::size_t> idle;
    for (const auto& session : m_sessions)
        if (session->idle()) ++idle[session->peer()];
    if (idle.empty()) return false;
    auto most = std::max_element(idle.begin(), idle.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& session : m_sessions)
        if (session->peer() == most->first) session->drop_if_idle();
    return true;
}

void BeastListener::stop() {
    asio::dispatch(m_serial, [self = shared_from_this()] { self->stop_serially(); });
}

void BeastListener::stop_serially() {
    if (m_stopped) return;
    m_stopped = true;
    error_code ignored;
    m_acceptor.close(ignored);
    for (const auto& session : m_sessions) session->stop();
}

}  // namespace

}  // namespace serving

Result<std::shared_ptr<Listener>> Listener::bind(asio::any_io_executor ex, const std::string& address,
                                                 std::uint16_t port, ServerLimits limits,
                                                 std::shared_ptr<const OwnConnections> own, AcceptFunction accept) {
    auto listener = std::make_shared<serving::BeastListener>(ex, limits, std::move(own), accept);
    auto opened = listener->open(address, port);
    if (!opened) return fail(opened.error());
    return listener;
}

}  // namespace orvel::http
