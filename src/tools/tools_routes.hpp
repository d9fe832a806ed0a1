#pragma once
// The routes of the tools: the MCP endpoint for agents on this PC, the
// pictures the phone draws for them, and the browser jobs of the phone, the
// extension and the agents.

#include "api/route_rows.hpp"
#include "tools/deps.hpp"

namespace orvel {

void add_tools_routes(RouteTable& table, const ToolsDeps& deps);

}  // namespace orvel
