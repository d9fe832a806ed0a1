/*
 * Adds the rows for the agents' tools server, the picture routes and the browser jobs to the route
 * table. Each row ties a method and path to who may call it and to a handler, and some also name
 * the input they take. The picture and MCP handlers share one ToolsContext built here, while the
 * browser handlers are bound to the plain ToolsDeps.
 */
#include "tools/tools_routes.hpp"

#include "links/inbox.hpp"
#include "links/machines.hpp"
#include "links/send.hpp"
#include "tools/browser/job_store.hpp"
#include "tools/browser/routes.hpp"
#include "tools/routes.hpp"

namespace orvel {

namespace {

// The tools server speaks JSON-RPC over POST only.
Task<http::Reply> get_tools_mcp(http::Request) { co_return http::empty_response(405); }

constexpr http::Access extension{http::Caller::extension, labels::browser_extension,
                                 "Only the Orvel browser extension on this PC can answer browser jobs."};
// The agents' own server; no web page open on this PC nor the relayed phone.
constexpr http::Access tools_mcp{http::Caller::agent, labels::pictures, tools::k_agents_only_text};
// Agents on this PC draw without a code; the phone with its code.
constexpr http::Access image{http::Caller::agent | http::Caller::phone, labels::pictures, tools::k_agents_only_text};

// The tools' picture requests and what their machine tools stand on.
std::shared_ptr<tools::ToolsContext> tools_context(const ToolsDeps& deps) {
    auto tools = std::make_shared<tools::ToolsContext>();
    tools->deps = deps;
    // Without machines, machine_names and send_file keep their defaults. Where machines is set,
    // links must be set too, because send_file dereferences it.
    if (deps.machines) {
        // Captures the one pointer it needs, as `deps` is only a reference to the caller's object.
        // Capturing `tools` would make the context own itself and never be freed.
        tools->machines.machine_names = [machines = deps.machines] { return machines->names_text(); };
        tools->machines.send_file = [links = deps.links](std::string machine, std::string path, bool print) {
            return send_file_to_machine(*links, std::move(machine), std::move(path), print);
        };
    }
    // Set with or without linked machines, since printing here needs none of them. The path comes
    // in by value because a coroutine keeps its parameters in its frame, but not its lambda's
    // captures.
    tools->machines.print_here = [](std::string path) -> Task<Result<void>> {
        auto job = [path] { return print_here(path); };
        co_return co_await run_blocking(std::move(job));
    };
    return tools;
}

}  // namespace

void add_tools_routes(RouteTable& table, const ToolsDeps& deps) {
    using namespace routes;
    // One context for all the rows below: a request that post_image lists must be found by
    // get_pictures_wanted and post_pictures_done. A second call of this function would add the
    // rows again with a separate list.
    auto tools = tools_context(deps);
    // Appends, so rows already in the table stay. GET on the MCP path can be open because its
    // handler does nothing but answer 405; POST on the same path is for agents. The image route
    // also admits the phone.
    table.insert(table.end(), {
        row("GET", "/v1/orvel/tools/mcp", open, get_tools_mcp),
        row("POST", "/v1/orvel/tools/mcp", tools_mcp, with(tools, tools::post_tools_mcp), http::k_body_bytes),
        row("GET", "/v1/orvel/pictures/wanted", phone(labels::pictures), with(tools, tools::get_pictures_wanted)),
        row("POST", "/v1/orvel/pictures/done", phone(labels::pictures),
            with(tools, tools::post_pictures_done), http::k_json_body),
        row("POST", "/v1/orvel/image", image, with(tools, tools::post_image), http::k_body_bytes),
        row("GET", "/v1/orvel/browser/jobs", phone(labels::browser_jobs), with(deps, get_browser_jobs),
            http::k_query),
        row("POST", "/v1/orvel/browser/jobs", phone(labels::browser_jobs),
            with(deps, post_browser_jobs), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/action", phone(labels::browser_jobs),
            with(deps, post_browser_jobs_action), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/complete", phone(labels::browser_jobs),
            with(deps, post_browser_jobs_complete), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/cancel", phone(labels::browser_jobs),
            with(deps, post_browser_jobs_cancel), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/revoke", phone(labels::browser_jobs),
            with(deps, post_browser_jobs_revoke), http::k_json_body),
        row("GET", "/v1/orvel/browser/extension/next", extension, with(deps, get_browser_extension_next)),
        row("POST", "/v1/orvel/browser/extension/approve", extension,
            with(deps, post_browser_extension_approve), http::k_json_body),
        row("POST", "/v1/orvel/browser/extension/report", extension,
            with(deps, post_browser_extension_report), http::k_json_body),
    });
}

}  // namespace orvel
