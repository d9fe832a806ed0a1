#pragma once
// The routes of chats and history: Claude Code's and Claude Desktop's
// histories and the phone's own chats.

#include <memory>

#include "api/route_rows.hpp"
#include "history/deps.hpp"

namespace orvel {

void add_history_routes(RouteTable& table, const HistoryDeps& deps);

}  // namespace orvel
