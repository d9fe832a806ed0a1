#pragma once

#include "http/api.hpp"

namespace orvel::http {

// A program on this PC: the TCP peer is a loopback address and the request
// didn't come through the relay bridge, which replays relayed requests from
// loopback but always marks them with `x-orvel-bridge-client`.
bool is_local_caller(const Request& request);

}  // namespace orvel::http
