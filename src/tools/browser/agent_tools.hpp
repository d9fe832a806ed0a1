#pragma once
// The five browser tools that agents on this PC call through the tools
// server: each reads its arguments and runs one job operation, handing back
// the operation's JSON text or its failure text unchanged.

#include <string_view>
#include <vector>

#include "core/json_io.hpp"
#include "core/result.hpp"

namespace orvel {

class ActivityLog;
class BrowserJobStore;
class Clock;

using BrowserToolRun = Result<std::string> (*)(BrowserJobStore& store, Clock& clock, ActivityLog& log,
                                               const Json& arguments);

struct BrowserTool {
    std::string_view name;
    BrowserToolRun run;
};

// browser_start, browser_status, browser_action, browser_complete and
// browser_cancel, in the catalogue's order. `arguments` is the call's
// arguments object (null when the call had none).
const std::vector<BrowserTool>& browser_tools();

// Their catalogue entries {description, inputSchema, name}, in the same order.
Json browser_tool_catalogue();

}  // namespace orvel
