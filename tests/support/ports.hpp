#pragma once
// Ports for tests. The system picks a free port for a socket that is let go
// at once, so a test never guesses a fixed port that something else may use.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvel::test {

// A port on 127.0.0.1 that nobody listens on right now: connections to it
// are refused.
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// "http://127.0.0.1:<port>" of such a port.
inline std::string refusing_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

}  // namespace orvel::test
