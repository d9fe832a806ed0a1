#include "platform/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvel::platform {

void keep_from_children(int fd) {
    // Close-on-exec is the only descriptor flag there is: set, not added.
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int close_socket(int fd) { return ::close(fd); }

}  // namespace orvel::platform
