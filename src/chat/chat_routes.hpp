#pragma once
// The chat completions routes, answered by the backends the program hands in.

#include <memory>

#include "api/route_rows.hpp"
#include "chat/completions.hpp"

namespace orvel {

void add_chat_routes(RouteTable& table, const ChatDeps& deps);

}  // namespace orvel
