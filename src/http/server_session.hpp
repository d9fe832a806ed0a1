#pragma once
// One connection of the local API, as the listener starts and stops it.
// Private to the server's sources; the protocol work is in server_session.cpp.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server_limits.hpp"

namespace orvel::http::serving {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// What reading one request came to.
enum class ReadOutcome {
    complete,
    over_limit,       // the head is in; the body is longer than k_body_limit and left unread
    gone,             // closed, timed out or stopped before a request began
    unreadable,       // 400
    coding_unknown,   // 501: a transfer coding other than chunked
    busy,             // 503: the body budget is spent
};

class SocketSink;
class SocketBodyStream;
class ClientWatch;

// An address as asio writes it ("127.0.0.1"); an IPv4 address without the C
// library's formatted printing, some 1,500 instructions a connection.
std::string address_text(const asio::ip::address& address);

class Session : public std::enable_shared_from_this<Session> {
public:
    // `counted`: the connection holds part of its address's share.
    // `peer` and `local_port` as the connection was accepted.
    Session(tcp::socket socket, const tcp::endpoint& peer, std::uint16_t local_port, bool counted,
            std::shared_ptr<const Router> router, std::shared_ptr<const SessionRules> rules)
        : m_socket(std::move(socket)),
          m_peer(peer.address()),
          m_peer_text(address_text(m_peer)),
          m_peer_port(peer.port()),
          m_local_port(local_port),
          m_counted(counted),
          m_router(std::move(router)),
          m_rules(std::move(rules)),
          m_deadline(m_socket.get_executor()) {}

    asio::any_io_executor executor() { return m_socket.get_executor(); }
    tcp::socket& socket() { return m_socket; }
    const asio::ip::address& peer() const { return m_peer; }
    bool counted() const { return m_counted; }
    // True while the connection waits for a request or is still reading its head.
    bool idle() const { return m_idle; }
    Task<void> run();
    // Where run() is to take its cancellation from: it comes only while a
    // streamed answer's producer runs, once the client is gone.
    asio::cancellation_slot producer_slot() { return m_producer_cancel.slot(); }
    // Closes the connection if it waits for a request, else after the current answer.
    void stop();
    // Closes the connection if it waits for a request; else leaves it be.
    void drop_if_idle();

private:
    friend class SocketSink;
    friend class SocketBodyStream;
    friend class ClientWatch;

    Task<ReadOutcome> read_head(bhttp::request_parser<bhttp::string_body>& parser, bool first);
    Task<ReadOutcome> read_rest(bhttp::request_parser<bhttp::string_body>& parser, BodyShare& share,
                                std::size_t limit);
    Task<ReadOutcome> read_body(bhttp::request_parser<bhttp::string_body>& parser, BodyShare& share);
    Task<bool> write_continue(unsigned version);
    // Arms the deadline for one wait on the sender of a body.
    void arm_body_wait(const BodyPace& pace);
    Request to_request(const bhttp::request_header<>& head, std::string body);
    // Shrinks the read buffer to what it holds when it has more room than a
    // kept-alive connection keeps.
    void give_back_room();
    Task<Router::Admission> admit(Request& request);
    // The handler's answer to `request`, not started yet; `limit_passed` is
    // the limit of a body left unread for its length.
    Task<Reply> respond(const Route& route, Request request, std::optional<std::size_t> limit_passed,
                        std::unique_ptr<BodyShare> share = nullptr);
    // What reading one request came to, before its handler runs and its answer goes out.
    struct Handled {
        // The handler's answer, to be awaited; else `reply` is the answer, and
        // none there means answered already: `open` says what became of the connection.
        Task<Reply> pending;
        std::optional<Reply> reply;
        bool open = false;
        unsigned version = 11;
        bool keep_alive = false;
        bool head = false;
        bool over_limit = false;
    };

    // Reads the next request and handles it; its answer is left to write.
    Task<Handled> next_request(bool first);
    // Reads the next request; its handler's answer is left to await.
    Task<Handled> take_request(bool first);
    // Reads the rest of one request whose head is in.
    Task<Handled> handle_request(bhttp::request_parser<bhttp::string_body>& parser);
    Task<bool> serve_streamed_body(bhttp::request_parser<bhttp::string_body>& parser, Request request,
                                   const Route& route);
    Task<bool> write_response(Response response, unsigned version, bool keep_alive, bool head);
    Task<bool> write_stream(Streamed streamed, unsigned version, bool keep_alive, bool head);
    // Either of the two above, for what `reply` holds; leaves it moved from.
    Task<bool> write_reply(Reply& reply, unsigned version, bool keep_alive, bool head);
    // Writes all of `buffers`, within the send limit once the client stops
    // taking them; false when the connection failed.
    Task<bool> send(std::array<asio::const_buffer, 3> buffers);
    Task<bool> run_producer(Producer producer, std::shared_ptr<SocketSink> sink, std::shared_ptr<ClientWatch> watch);
    Task<void> linger();

    tcp::socket m_socket;
    asio::ip::address m_peer;
    // m_peer as text, made once for every request of the connection.
    std::string m_peer_text;
    std::uint16_t m_peer_port = 0;
    std::uint16_t m_local_port = 0;
    const bool m_counted;
    std::shared_ptr<const Router> m_router;
    std::shared_ptr<const SessionRules> m_rules;
    beast::flat_buffer m_buffer;
    // Touched only on the connection's executor (m_idle is read elsewhere too).
    Deadline m_deadline;
    // Bytes of the current request's body and answer: a large one leaves
    // memory in the allocator to give back.
    std::atomic<std::uint64_t> m_moved{0};
    std::atomic<bool> m_idle{true};
    bool m_stopping = false;
    // Cancels what run() awaits while a producer runs (ClientWatch).
    asio::cancellation_signal m_producer_cancel;
    bool m_producing = false;
};

}  // namespace orvel::http::serving
