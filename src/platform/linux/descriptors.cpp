#include "platform/descriptors.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvel::platform {

void keep_from_children(int fd) {
    // Close-on-exec is the only descriptor flag there is: set, not added.
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int accept_kept_from_children(int listener, void* address, std::size_t& length, int& error) {
    auto size = static_cast<socklen_t>(length);
    int fd = ::accept4(listener, static_cast<sockaddr*>(address), &size, SOCK_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    length = size;
    return fd;
}

bool is_passing_accept_error(int error) {
    switch (error) {
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        case EINTR:
        case EAGAIN:
        // Linux passes a new connection's pending network errors on from
        // accept itself, and its manual asks for a retry as for EAGAIN.
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
        // A firewall's rule refusing this one connection.
        case EPERM:
            return true;
        default:
            return false;
    }
}

int close_socket(int fd) { return ::close(fd); }

}  // namespace orvel::platform
