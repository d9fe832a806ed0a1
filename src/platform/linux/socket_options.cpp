/*
 * Wraps a few socket calls behind NativeSocket and turns errno into an error result.
 */
#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cerrno>

#include "core/files.hpp"

namespace orvel::platform {

// Sets how many unanswered probes drop the connection; it matters only while SO_KEEPALIVE is on.
Result<void> set_keepalive_probes(NativeSocket socket, int probes) {
    if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return fail(system_error_text(errno));
    return {};
}

Result<NativeSocket> open_socket(int family, int type, int protocol) {
    // Setting close-on-exec at creation leaves no gap in which another thread could start a
    // program that inherits the socket.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(system_error_text(errno));
    return static_cast<NativeSocket>(fd);
}

// With port 0 in the address the kernel picks a port, which getsockname() then reads back.
Result<std::uint16_t> bind_to_free_port(NativeSocket socket, const void* address, std::size_t length) {
    const int fd = static_cast<int>(socket);
    if (::bind(fd, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) != 0)
        return fail(system_error_text(errno));
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return fail(system_error_text(errno));
    // Ports are stored in network byte order: bytes 0x1F 0x90 become 8080.
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    return fail("not an internet socket");
}

}  // namespace orvel::platform
