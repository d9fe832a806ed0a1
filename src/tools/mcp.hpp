#pragma once
// The tools server for agents on this PC: one JSON-RPC message in, at most
// one answer out, and the table that sends each tool call to its tool.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "tools/deps.hpp"
#include "tools/picture_requests.hpp"
#include "tools/tool_result.hpp"

namespace orvel::tools {

// The protocol version answered to a client that names none.
inline constexpr std::string_view k_default_protocol_version = "2025-03-26";

// What the machine and printing tools stand on, set by the program's wiring.
// A member left empty makes its tool fail with k_not_wired_text.
struct MachineLinks {
    // The known machines' names joined by ", ", or "none yet".
    std::function<std::string()> machine_names;
    // Sends a file to a known machine (optionally printed there): the text
    // for the person, or the failure text.
    std::function<Task<Result<std::string>>(std::string machine, std::string path, bool print)> send_file;
    // Prints a file of this PC on its default printer.
    std::function<Task<Result<void>>(std::string path)> print_here;
};

inline constexpr std::string_view k_not_wired_text = "This tool isn't available in this copy of Orvel Desktop.";

// What the tools share between calls.
struct ToolsContext {
    // What the tools work with. No browser jobs (`deps.jobs`) or Drive
    // sign-in (`deps.drive`) makes their tools fail with k_not_wired_text.
    ToolsDeps deps;
    std::shared_ptr<PictureRequests> pictures = std::make_shared<PictureRequests>();
    MachineLinks machines;
};

// Runs the tool `name` with its arguments object; "No tool called {}" for a
// name that no tool has.
Task<ToolResult> call_tool(std::shared_ptr<ToolsContext> tools, std::string name, nlohmann::json arguments);

// The answer to one message, or nothing for a message that gets none. Takes
// as long as the tool it runs (a picture may take minutes).
Task<std::optional<std::string>> serve_tools_mcp(std::shared_ptr<ToolsContext> tools, std::string message);

}  // namespace orvel::tools
