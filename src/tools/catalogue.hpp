#pragma once
// The tools that agents on this PC are offered: for each, its name, the
// description the agent reads to decide when and how to use it, and the
// schema of its arguments. The descriptions are our own words to the agents.

#include <nlohmann/json.hpp>

namespace orvel::tools {

// {"tools": [...]}, the twelve tools in their fixed order.
nlohmann::json tool_catalogue();

}  // namespace orvel::tools
