#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvel::platform {

void keep_from_children(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int close_socket(int fd) { return ::close(fd); }

}  // namespace orvel::platform
