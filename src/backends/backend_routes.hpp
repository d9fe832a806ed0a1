#pragma once
// The model list and the Ollama routes.

#include <memory>

#include "api/route_rows.hpp"
#include "backends/deps.hpp"

namespace orvel {

void add_backend_routes(RouteTable& table, const BackendDeps& deps);

}  // namespace orvel
