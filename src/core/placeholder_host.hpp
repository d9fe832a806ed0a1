#pragma once
// Addresses that can never be reached: hosts under the reserved top-level
// name "invalid". The build's own outside addresses use such names as
// placeholders until a deployment fills in its real hosts, and a status that
// reports them says "not set up" instead of trying a look-up that must fail.

#include <string_view>

namespace orvel {

// True when the host of `address` (a URL with a scheme, or a bare host with
// an optional port and path) is "invalid" or ends in ".invalid", in any case
// and with or without the root's trailing dot.
bool is_placeholder_address(std::string_view address);

}  // namespace orvel
