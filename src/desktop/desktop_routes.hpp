#pragma once
// The routes of the desktop AI apps: Claude Code's chats and sends, Claude
// Desktop's window and accounts, the agents' approvals and the DAZ Oredor window.

#include <memory>

#include "api/route_rows.hpp"
#include "desktop/deps.hpp"

namespace orvel {

void add_desktop_routes(RouteTable& table, const DesktopDeps& deps);

}  // namespace orvel
