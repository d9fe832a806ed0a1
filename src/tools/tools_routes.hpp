#pragma once
// The routes of the tools: the MCP endpoint for agents on this PC, the
// pictures the phone draws for them, and the browser jobs of the phone, the
// extension and the agents.

#include <memory>

#include "api/route_rows.hpp"

namespace orvel {

class BrowserJobStore;
class DriveStore;
class MachinesStore;

// What the tools' routes work with besides the state.
struct ToolsDeps {
    std::shared_ptr<AppState> state;
    // One store of browser jobs for the phone, the extension and the agents' tools.
    std::shared_ptr<BrowserJobStore> jobs;
    // The person's other PCs, for the machine tools.
    std::shared_ptr<MachinesStore> machines;
    // The Drive sign-in, for the Drive tools.
    std::shared_ptr<DriveStore> drive;
};

void add_tools_routes(RouteTable& table, const ToolsDeps& deps);

}  // namespace orvel
