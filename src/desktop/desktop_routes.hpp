#pragma once
// The routes of the desktop AI apps: Claude Code's chats and sends, Claude
// Desktop's window and accounts, the agents' approvals and the DAZ Oredor window.

#include <memory>

#include "api/route_rows.hpp"

namespace orvel {

class ApprovalList;
class SessionLaunches;
namespace desktop { struct ClaudeDesktopMemory; }

// What the desktop routes work with besides the state.
struct DesktopDeps {
    std::shared_ptr<AppState> state;
    // Sends into one Claude Code chat wait for each other across requests
    // and the window's commands.
    std::shared_ptr<SessionLaunches> cli_launches;
    // The questions of agents waiting for the phone.
    std::shared_ptr<ApprovalList> approvals;
    // Call-backs, the last usage figure and the delivery gate of Claude Desktop.
    std::shared_ptr<desktop::ClaudeDesktopMemory> claude;
};

void add_desktop_routes(RouteTable& table, const DesktopDeps& deps);

}  // namespace orvel
