#pragma once
// Options of an open network socket that the libraries we use can't set on
// every version we build with.

#include <cstddef>
#include <cstdint>

#include "core/result.hpp"

namespace orvel::platform {

// A socket as the system hands it out: a file descriptor here, a SOCKET
// handle on Windows.
using NativeSocket = std::intptr_t;

// How many keep-alive probes may go unanswered before the system gives the
// connection up. Fails with the system's text.
Result<void> set_keepalive_probes(NativeSocket socket, int probes);

// A new socket of the system's family, type and protocol numbers (as a
// library that lets us open its sockets hands them over), not inherited by
// programs we start. Fails with the system's text.
Result<NativeSocket> open_socket(int family, int type, int protocol);

// Binds `socket` to the system address `address` (`length` bytes; its port
// 0) and gives the port the system picked. Fails with the system's text.
Result<std::uint16_t> bind_to_free_port(NativeSocket socket, const void* address, std::size_t length);

}  // namespace orvel::platform
