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

int close_socket(int fd) { return ::close(fd); }

}  // namespace orvel::platform
