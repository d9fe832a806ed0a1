#pragma once
// The core routes of the local API: its root, pairing, the phone's devices,
// the stats and the pictures made on this PC.

#include <memory>

#include "api/deps.hpp"
#include "api/route_rows.hpp"

namespace orvel {

void add_api_routes(RouteTable& table, const ApiDeps& deps);

}  // namespace orvel
