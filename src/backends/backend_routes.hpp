#pragma once
// The model list and the Ollama routes.

#include <memory>

#include "api/route_rows.hpp"

namespace orvel {

void add_backend_routes(RouteTable& table, std::shared_ptr<AppState> state);

}  // namespace orvel
