#pragma once
// Ports for tests. The system picks a free port for a socket that is let go
// at once, so a test never guesses a fixed port that something else may use.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvel::test {

// A port on 127.0.0.1 that nobody listens on right now, for a server that the
// test starts on it next.
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// A port on 127.0.0.1 that refuses connections for the rest of the test
// program. A socket holds it bound without listening: a port merely let go
// may be taken meanwhile by another test's server, or picked by a connection
// of this one as its own end, which then connects to itself.
inline std::uint16_t refusing_port() {
    static std::mutex lock;
    static boost::asio::io_context io;
    static std::deque<boost::asio::ip::tcp::socket> held;
    std::lock_guard guard(lock);
    auto& socket = held.emplace_back(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

// "http://127.0.0.1:<port>" of such a port.
inline std::string refusing_url() { return "http://127.0.0.1:" + std::to_string(refusing_port()); }

}  // namespace orvel::test
