// The route table of the local API: each subsystem adds its own routes with
// what they work with. A route whose handler isn't built yet is left out and
// so answers 404.

#include "program/routes.hpp"

#include "app/state.hpp"
#include "api/core_routes.hpp"
#include "chat/chat_routes.hpp"
#include "backends/backend_routes.hpp"
#include "desktop/chat_backends.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "desktop/deps.hpp"
#include "desktop/desktop_routes.hpp"
#include "history/history_routes.hpp"
#include "links/links_routes.hpp"
#include "links/media_hello.hpp"
#include "tools/tools_routes.hpp"
#include "update/version.hpp"

namespace orvel {

namespace {

// The version is read once, when the routes are built; the CLI's version is looked up again each
// time the callback is called.
std::shared_ptr<const MediaHelloSources> media_hello_sources() {
    auto sources = std::make_shared<MediaHelloSources>();
    sources->claude_cli = [] { return claude_cli_version(); };
    sources->version = current_version();
    return sources;
}

}  // namespace

BackendTable program_chat_backends(const std::shared_ptr<AppState>& state,
                                   std::shared_ptr<desktop::ClaudeDesktopMemory> claude,
                                   std::shared_ptr<desktop::WindowHands> hands,
                                   std::shared_ptr<SessionLaunches> cli_launches) {
    // The null pointer stands where server_routes passes the approval list, so the chat back ends
    // are built without one.
    return every_chat_backend(desktop_deps(state, std::move(hands), std::move(cli_launches), nullptr, std::move(claude)),
                              backend_deps(state), passthrough_deps(state));
}

// The Claude Desktop memory is new for each table, while the stores come from the caller. A server
// restarted with the same stores thus keeps their contents but begins with an empty memory.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state, const ProgramStores& stores) {
    // Call-backs, the last usage figure and the delivery gate of Claude Desktop.
    auto claude = std::make_shared<desktop::ClaudeDesktopMemory>();
    RouteTable table;
    add_api_routes(table, api_deps(state));
    // The chat back ends and the desktop routes below must get the same `claude`, window hands and
    // launches; with separate ones, neither side would see what the other holds.
    add_chat_routes(table, chat_deps(state, program_chat_backends(state, claude, stores.window_hands, stores.cli_launches)));
    add_backend_routes(table, backend_deps(state));
    add_desktop_routes(table, desktop_deps(state, stores.window_hands, stores.cli_launches, stores.approvals, claude));
    add_history_routes(table, history_deps(state, stores.transcripts, stores.phone_chats));
    add_links_routes(table, links_deps(state, {stores.links, stores.machines, stores.media_apps, media_hello_sources()}));
    add_tools_routes(table, tools_deps(state, stores.browser_jobs, stores.machines, stores.drive));
    return table;
}

// For a caller without stores of its own: the table gets a fresh set, shared with no Program and
// no other table.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state) {
    auto stores = make_program_stores(*state);
    // `state` is moved only now, because making the stores still reads through it.
    return server_routes(std::move(state), stores);
}

}  // namespace orvel
