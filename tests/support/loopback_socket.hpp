#pragma once
// Plain blocking TCP sockets to a server on 127.0.0.1, for byte-level tests.
// A socket may connect from another loopback address to stand for another host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace orvel::testing {

// A socket connected to 127.0.0.1:`port` from `source` (any when null), with
// its reads and writes given up after the time limits; -1 when it couldn't
// connect.
inline int connect_loopback(std::uint16_t port, const char* source, std::chrono::milliseconds read_limit,
                            std::chrono::milliseconds send_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto as_timeval = [](std::chrono::milliseconds ms) {
        return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
    };
    timeval read_tv = as_timeval(read_limit), send_tv = as_timeval(send_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof read_tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
    bool ok = true;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ok = ::inet_pton(AF_INET, source, &from.sin_addr) == 1 &&
             ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (ok) return fd;
    ::close(fd);
    return -1;
}

// Sends all of `bytes`; false when the peer is gone or a send timed out.
inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace orvel::testing
