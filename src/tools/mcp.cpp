/*
 * Answers JSON-RPC messages by running the tool they name. serve_tools_mcp hands the protocol to
 * serve_mcp_message and gives it the tool list and a callback; the callback takes the name and
 * arguments from the message, and call_tool looks the name up in the table here and then among the
 * browser tools. The thin handlers check that what they need is wired up and pass the call on. The
 * ToolsContext is shared by pointer across calls, so a running tool keeps it alive.
 */
#include "tools/mcp.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/json_io.hpp"
#include "http/json_rpc.hpp"
#include "tools/browser/agent_tools.hpp"
#include "tools/browser/job_store.hpp"
#include "tools/catalogue.hpp"
#include "tools/drive.hpp"
#include "tools/driving_route.hpp"
#include "tools/pictures.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

// The arguments go unused; the parameter is there so the function fits ToolHandler.
Task<ToolResult> list_machines(std::shared_ptr<ToolsContext> tools, json) {
    if (!tools->machines.machine_names) co_return tool_failure(std::string(k_not_wired_text));
    co_return tool_success(fmt::format("Machines: {}", tools->machines.machine_names()));
}

Task<ToolResult> send_file(std::shared_ptr<ToolsContext> tools, json arguments) {
    if (!tools->machines.send_file) co_return tool_failure(std::string(k_not_wired_text));
    std::string machine = text_argument(arguments, "machine");
    std::string path = text_argument(arguments, "path");
    bool print = flag_argument(arguments, "print");
    auto sent = co_await tools->machines.send_file(std::move(machine), std::move(path), print);
    co_return sent ? tool_success(std::move(*sent)) : tool_failure(sent.error());
}

Task<ToolResult> print_file(std::shared_ptr<ToolsContext> tools, json arguments) {
    if (!tools->machines.print_here) co_return tool_failure(std::string(k_not_wired_text));
    std::string path = text_argument(arguments, "path");
    // Passed as a copy, because the success text below still needs the path.
    auto printed = co_await tools->machines.print_here(path);
    if (!printed) co_return tool_failure(printed.error());
    co_return tool_success(fmt::format("Sent {} to the printer", path));
}

Task<ToolResult> make_image_tool(std::shared_ptr<ToolsContext> tools, json arguments) {
    // Returns make_image's task directly, with no coroutine of its own, so this function's hold on
    // `tools` ends before that task finishes.
    return make_image(tools->deps, tools->pictures, std::move(arguments));
}

Task<ToolResult> drive_search_tool(std::shared_ptr<ToolsContext> tools, json arguments) {
    // Checked before the call, so a missing sign-in store is answered here and drive_search never
    // gets a null one.
    if (!tools->deps.drive) co_return tool_failure(std::string(k_not_wired_text));
    co_return co_await drive_search(tools->deps, std::move(arguments));
}

Task<ToolResult> drive_download_tool(std::shared_ptr<ToolsContext> tools, json arguments) {
    if (!tools->deps.drive) co_return tool_failure(std::string(k_not_wired_text));
    co_return co_await drive_download(tools->deps, std::move(arguments));
}

Task<ToolResult> route_tool(std::shared_ptr<ToolsContext> tools, json arguments) {
    // Not a coroutine either. driving_route takes its shared pointers by value, so its task
    // doesn't depend on `tools`.
    return driving_route(tools->deps.client, tools->deps.endpoints, std::move(arguments));
}

using ToolHandler = Task<ToolResult> (*)(std::shared_ptr<ToolsContext>, json);

// A plain function pointer and a view of a literal let the table be constexpr.
struct ToolRow {
    std::string_view name;
    ToolHandler handler;
};

// The tools this server runs, by the name the catalogue gives them.
constexpr ToolRow k_tools[] = {
    {"make_image", make_image_tool},
    {"list_machines", list_machines},
    {"send_file", send_file},
    {"drive_search", drive_search_tool},
    {"drive_download", drive_download_tool},
    {"print_file", print_file},
    {"route", route_tool},
};

// Params that aren't an object give an empty name, which call_tool answers as an unknown tool.
// Missing arguments become an empty object, so a tool without arguments can be called without
// them.
Task<http::RpcOutcome> call_from_params(std::shared_ptr<ToolsContext> tools, json params) {
    std::string name = params.is_object() ? json_text_or(params, "name") : "";
    json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : json::object();
    ToolResult result = co_await call_tool(tools, std::move(name), std::move(arguments));
    // A tool's failure travels as ordinary tool content with the failed flag set, so the agent can
    // read its text.
    co_return http::mcp_tool_content(std::move(result.text), result.failed);
}

}  // namespace

// The table is searched before the browser tools, so it wins if both had the same name.
Task<ToolResult> call_tool(std::shared_ptr<ToolsContext> tools, std::string name, json arguments) {
    // Handlers can count on an object; null, a list or text is replaced by an empty one.
    if (!arguments.is_object()) arguments = json::object();
    for (const auto& row : k_tools) {
        if (row.name == name) co_return co_await row.handler(std::move(tools), std::move(arguments));
    }
    // The browser tools read and save the browser jobs' file: off the event loop.
    for (const auto& tool : orvel::browser_tools()) {
        if (tool.name != name) continue;
        if (!tools->deps.jobs) co_return tool_failure(std::string(k_not_wired_text));
        // The job holds its own shared pointers to the store, clock and log, because it runs on
        // another thread. Moving the arguments is fine inside the loop, since this branch always
        // returns.
        auto job = [store = tools->deps.jobs, clock = tools->deps.clock, log = tools->deps.log, run = tool.run,
                    arguments = std::move(arguments)] { return run(*store, *clock, *log, arguments); };
        auto ran = co_await run_blocking(std::move(job));
        co_return ran ? tool_success(std::move(*ran)) : tool_failure(ran.error());
    }
    co_return tool_failure(fmt::format("No tool called {}", name));
}

Task<std::optional<std::string>> serve_tools_mcp(std::shared_ptr<ToolsContext> tools, std::string message) {
    http::McpToolServer server;
    server.default_version = std::string(k_default_protocol_version);
    server.list = tool_catalogue;
    // The lambda isn't a coroutine: it passes `tools` and the params by value to call_from_params,
    // whose task owns them and can outlive the lambda.
    server.call = [tools](json params) { return call_from_params(tools, std::move(params)); };
    co_return co_await http::serve_mcp_message(std::move(message), std::move(server));
}

}  // namespace orvel::tools
