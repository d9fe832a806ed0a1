#include "platform/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/files.hpp"

namespace orvel::platform {

Result<void> set_keepalive_probes(NativeSocket socket, int probes) {
    if (::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return fail(system_error_text(errno));
    return {};
}

}  // namespace orvel::platform
