#pragma once
// Options of an open network socket that the libraries we use can't set on
// every version we build with.

#include <cstdint>

#include "core/result.hpp"

namespace orvel::platform {

// A socket as the system hands it out: a file descriptor here, a SOCKET
// handle on Windows.
using NativeSocket = std::intptr_t;

// How many keep-alive probes may go unanswered before the system gives the
// connection up. Fails with the system's text.
Result<void> set_keepalive_probes(NativeSocket socket, int probes);

}  // namespace orvel::platform
