// The route table of the local API: every path, its method and its handler,
// in one list. A route whose handler isn't built yet is left out and so
// answers 404.

#include "api/routes.hpp"

#include "api/guard.hpp"
#include "api/server.hpp"
#include "backends/chatgpt/chat.hpp"
#include "chat/completions.hpp"
#include "api/created.hpp"
#include "api/pair.hpp"
#include "api/stats.hpp"
#include "app/state.hpp"
#include "backends/models.hpp"
#include "backends/ollama.hpp"
#include "desktop/approvals.hpp"
#include "desktop/chat_backends.hpp"
#include "desktop/approvals_routes.hpp"
#include "desktop/claude_accounts.hpp"
#include "desktop/claude_code/answers.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_code/routes.hpp"
#include "desktop/claude_desktop/delivery.hpp"
#include "desktop/claude_desktop/routes.hpp"
#include "links/files.hpp"
#include "links/inbox.hpp"
#include "links/send.hpp"
#include "history/claude_routes.hpp"
#include "history/transcript.hpp"
#include "history/transcript_routes.hpp"
#include "desktop/daz_oredor/routes.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "links/peers_where.hpp"
#include "links/media_proxy.hpp"
#include "links/media_hello.hpp"
#include "update/version.hpp"
#include "history/phone_chat_routes.hpp"
#include "tools/browser/job_store.hpp"
#include "tools/browser/routes.hpp"
#include "tools/routes.hpp"

namespace orvel {

namespace {

// The tools server speaks JSON-RPC over POST only.
Task<http::Reply> get_tools_mcp(http::Request) { co_return http::empty_response(405); }

// A handler that needs the shared state.
http::Handler with(std::shared_ptr<AppState> state, Task<http::Reply> (*handler)(std::shared_ptr<AppState>, http::Request)) {
    // The returned lambda is no coroutine itself: it hands the handler its own copy of the shared
    // pointer and the moved request. Both are passed by value, so a request still running holds
    // its own reference to the state, even if the route table goes away meanwhile.
    return [state = std::move(state), handler](http::Request request) { return handler(state, std::move(request)); };
}

using http::Caller;

// Each row says who may call it: the router checks that before the handler runs.
http::Route row(std::string method, std::string path, http::Access access, http::Handler handler,
                http::RouteOptions options = {}) {
    // The braces pass these on by position, in the order http::Route takes them: handler and
    // options come before access there, while a row names its access right after the path. A
    // change to the order in http::Route has to be followed here.
    return {std::move(method), std::move(path), std::move(handler), std::move(options), access};
}

// A JSON body as long as a phone's chat of 100,000 messages.
const http::RouteOptions long_json{http::BodyUse::json, false, nullptr, http::k_json_item_limit_long};

// The guard lets anyone through on these rows, with no code asked, so whatever their handlers
// answer goes to every caller. The peer hello and peer ask rows use it as well as the root page.
constexpr http::Access open{Caller::anyone, "Orvel Desktop"};
// Pairing is a caller kind of its own because post_pair is what hands out the device token. Under
// Caller::phone, with two-step verification on, a new phone would need that token before it could
// ask for it.
constexpr http::Access pairing{Caller::pairing_phone, labels::my_devices};
// The label doesn't narrow who gets in: phone(labels::stats) and phone(labels::files) both admit
// Caller::phone. It only tells the guard what to name when the access code is wrong, and the chat
// completions rows pass "" so that the caller's IP address is named instead.
constexpr http::Access phone(std::string_view label) { return {Caller::phone, label}; }
// Files from the person's other PCs; linking finishes through here too.
constexpr http::Access from_pc(std::string_view label) { return {Caller::linked_pc, label}; }
// Only the three extension rows use this. The phone's rows for the same job store go through
// Caller::phone, so a phone's access doesn't open the extension's side, nor the other way round.
constexpr http::Access extension{Caller::extension, labels::browser_extension,
                                 "Only the Orvel browser extension on this PC can answer browser jobs."};
// The agents' own servers; no web page open on this PC nor the relayed phone.
constexpr http::Access tools_mcp{Caller::agent, labels::pictures, tools::k_agents_only_text};
// Agents get only the MCP row, where they ask. Listing the questions and answering them are
// Caller::phone rows, so the access that lets an agent ask doesn't also let it answer itself.
constexpr http::Access approvals_mcp{Caller::agent, labels::approvals, "Only for Claude Code running on this PC."};
// Agents on this PC draw without a code; the phone with its code.
constexpr http::Access image{Caller::agent | Caller::phone, labels::pictures, tools::k_agents_only_text};

}  // namespace

// Builds the objects that several routes share, then the table whose handlers hold them. The
// handlers run long after this function has returned, so each lambda captures by value; a
// reference to a local here would dangle. `state` must not be null, since its settings_path is
// read while the table is built. ClaudeDesktopMemory, MediaHelloSources and ToolsContext are made
// anew on each call, so two tables would not see each other's copies.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state) {
    // Sends into one Claude Code chat wait for each other across requests
    // and the window's commands.
    auto cli_launches = program_cli_launches();
    // `with` holds nothing but the state, so a handler that takes a second thing gets a lambda of
    // its own. The launches are fetched once, outside the lambda, because sends can only wait for
    // each other when every request is given the same ones.
    auto cli_send = [state, cli_launches](http::Request request) {
        return post_cli_send(state, cli_launches, std::move(request));
    };
    // Claude Code transcripts read so far, shared by everything that reads them.
    auto transcripts = program_transcripts();
    // Holds the same transcripts as claude_history further down. The two routes differ in label
    // and handler, but not in the store of what has been read.
    auto cli_history = [state, transcripts](http::Request request) {
        return get_cli_history(state, transcripts, std::move(request));
    };
    // The capture calls program_link_state() once, while the table is built, and not per request.
    // Every ask therefore works with the same links.
    auto peer_ask = [state, links = program_link_state()](http::Request request) {
        return post_peer_ask(state, links, std::move(request));
    };
    // Calls program_link_state() for itself instead of taking over the links of peer_ask, so the
    // two routes share linking state only as far as that function gives both the same one. The ask
    // row is open to anyone, while this one's row admits only a linked PC.
    auto peer_welcome = [state, links = program_link_state()](http::Request request) {
        return post_peer_welcome(state, links, std::move(request));
    };
    // Call-backs, the last usage figure and the delivery gate of Claude Desktop.
    auto claude = std::make_shared<desktop::ClaudeDesktopMemory>();
    // For the handlers that need the Claude Desktop memory besides the state: usage and cancel.
    // The chat backends below are given the same pointer, so what a chat leaves in that memory is
    // what a later cancel request finds; a second ClaudeDesktopMemory would cut that tie.
    auto with_claude = [state, claude](auto handler) {
        return [state, claude, handler](http::Request request) { return handler(state, claude, std::move(request)); };
    };
    // One handler serves both /v1/chat/completions and /chat/completions. Each row gets a copy of
    // it, and both copies work with the one Claude Desktop memory passed in here.
    auto chat = chat_completions_handler(state, every_chat_backend(claude));
    auto media_hello_sources = std::make_shared<MediaHelloSources>();
    // Kept as a function, so claude_cli_version() runs when the hello handler asks for it and
    // doesn't hold up building the table.
    media_hello_sources->claude_cli = [] { return claude_cli_version(); };
    // In contrast to the CLI's version, this is read once and kept as a value for as long as the
    // table lives.
    media_hello_sources->version = current_version();
    // The media apps are fetched once, and each handler wrapped here gets a copy of that one
    // capture, so the tool proxy and the progress route work with the same apps.
    auto media = [state, apps = program_media_apps()](auto handler) {
        return [state, apps, handler](http::Request request) { return handler(state, apps, std::move(request)); };
    };
    // Not wrapped with `media`, because this handler's second argument is the hello sources and
    // not the media apps.
    auto media_hello = [state, media_hello_sources](http::Request request) {
        return get_media_hello(state, media_hello_sources, std::move(request));
    };
    // The questions of agents waiting for the phone, shared by the three approvals routes.
    auto approvals = program_approvals();
    // The wrapped routes don't share an access: the agent's MCP row and the phone's two rows
    // differ in who may call. They must still hold the same approvals, or a question asked on one
    // side would never show up on the other.
    auto with_approvals = [state, approvals](auto handler) -> http::Handler {
        return [state, approvals, handler](http::Request request) { return handler(state, approvals, std::move(request)); };
    };
    // The tools' picture requests and what their machine tools stand on.
    auto tools = std::make_shared<tools::ToolsContext>();
    // The three machine functions are set before the table is returned, so no request served from
    // it can meet an empty one.
    tools->machines.machine_names = machine_names_text;
    tools->machines.send_file = send_file_to_machine;
    // This lambda is a coroutine, so it captures nothing: captures live in the lambda object, not
    // in the coroutine's frame, and could be gone after a suspension. The path is a by-value
    // parameter and stays alive in the frame. The state is part of the signature but isn't needed
    // for printing on this PC.
    tools->machines.print_here = [](std::shared_ptr<AppState>, std::string path) -> Task<Result<void>> {
        // Printing can block, so it runs on the blocking pool with its own copy of the path, and
        // its result or error is passed back unchanged.
        auto job = [path] { return print_here(path); };
        co_return co_await run_blocking(std::move(job));
    };
    // Wraps the agents' MCP and image routes as well as the phone's wanted and done routes. All of
    // them need the one ToolsContext, since a picture request made through one route is picked up
    // and finished through another.
    auto with_tools = [state, tools](auto handler) -> http::Handler {
        return [state, tools, handler](http::Request request) { return handler(state, tools, std::move(request)); };
    };
    // Served under the Claude Desktop label, yet reads through the same transcripts as the Claude
    // Code history above.
    auto claude_history = [state, transcripts](http::Request request) {
        return get_claude_history(state, transcripts, std::move(request));
    };
    // Browser jobs: one store for the phone, the extension and the agents' tools.
    auto with_jobs = [state, jobs = program_browser_jobs(state->settings_path)](auto handler) -> http::Handler {
        // The store was opened once, when with_jobs was made; each wrapped handler only copies the
        // hold on it. A job the phone posts is thus in the same store that the extension's next
        // route looks in.
        return [state, jobs, handler](http::Request request) { return handler(state, jobs, std::move(request)); };
    };
    // The vector copies its rows out of this list, so handlers must be copyable, and a copy still
    // points to the same shared objects. A row's options must fit what its handler reads:
    // post_pair takes its code from request.json, so its row passes k_json_body. GET on the tools
    // path has a row only to answer 405 where a missing row would give 404. The "*" media row
    // covers paths below media/tool/ only, so it can't catch media/hello or media/progress.
    return {
        row("GET", "/", open, get_root),
        row("GET", "/v1", open, get_root),
        row("POST", "/v1/chat/completions", phone(""), chat, http::k_json_body),
        row("POST", "/chat/completions", phone(""), chat, http::k_json_body),
        row("GET", "/v1/models", phone(labels::model_list), with(state, get_models)),
        row("GET", "/models", phone(labels::model_list), with(state, get_models)),
        row("POST", "/v1/orvel/pair", pairing, with(state, post_pair), http::k_json_body),
        row("GET", "/v1/orvel/cli/chats", phone(labels::claude_code), with(state, get_cli_chats)),
        row("GET", "/v1/orvel/cli/history", phone(labels::claude_code), cli_history, http::k_query),
        row("POST", "/v1/orvel/cli/send", phone(labels::claude_code), cli_send, http::k_json_body),
        row("GET", "/v1/orvel/cli/folders", phone(labels::claude_cli_folder),
            with(state, get_cli_folders), http::k_query),
        row("POST", "/v1/orvel/cli/folder", phone(labels::claude_cli_folder),
            with(state, post_cli_folder), http::k_json_body),
        row("GET", "/v1/orvel/chats", phone(labels::your_chats), with(state, get_chats)),
        row("GET", "/v1/orvel/chats/one", phone(labels::your_chats), with(state, get_chats_one), http::k_query),
        row("POST", "/v1/orvel/chats", phone(labels::your_chats), with(state, post_chats), long_json),
        row("POST", "/v1/orvel/chats/forget", phone(labels::your_chats),
            with(state, post_chats_forget), http::k_json_body),
        row("GET", "/v1/orvel/devices", phone(labels::my_devices), with(state, get_devices)),
        row("POST", "/v1/orvel/devices/forget", phone(labels::my_devices),
            with(state, post_devices_forget), http::k_json_body),
        row("GET", "/v1/orvel/stats", phone(labels::stats), with(state, get_stats)),
        row("GET", "/v1/orvel/claude/accounts", phone(labels::claude_desktop), with(state, get_claude_accounts)),
        row("POST", "/v1/orvel/claude/accounts", phone(labels::claude_desktop),
            with(state, post_claude_accounts), http::k_json_body),
        row("GET", "/v1/orvel/approvals", phone(labels::approvals), with_approvals(get_approvals)),
        row("POST", "/v1/orvel/approvals/answer", phone(labels::approvals),
            with_approvals(post_approvals_answer), http::k_json_body),
        row("POST", "/v1/orvel/approvals/mcp", approvals_mcp, with_approvals(post_approvals_mcp), http::k_body_bytes),
        row("GET", "/v1/orvel/claude/history", phone(labels::claude_desktop), claude_history, http::k_query),
        row("GET", "/v1/orvel/claude/picture", phone(labels::claude_desktop),
            with(state, get_claude_picture), http::k_query),
        row("GET", "/v1/orvel/tools/mcp", open, get_tools_mcp),
        row("POST", "/v1/orvel/tools/mcp", tools_mcp, with_tools(tools::post_tools_mcp), http::k_body_bytes),
        row("GET", "/v1/orvel/pictures/wanted", phone(labels::pictures), with_tools(tools::get_pictures_wanted)),
        row("POST", "/v1/orvel/pictures/done", phone(labels::pictures),
            with_tools(tools::post_pictures_done), http::k_json_body),
        row("POST", "/v1/orvel/image", image, with_tools(tools::post_image), http::k_body_bytes),
        row("GET", "/v1/orvel/created", phone(labels::pictures), with(state, get_created)),
        row("GET", "/v1/orvel/created/file", phone(labels::pictures), with(state, get_created_file), http::k_query),
        row("GET", "/v1/orvel/ollama", phone(labels::ollama), with(state, get_ollama)),
        row("GET", "/v1/orvel/ollama/ps", phone(labels::ollama), with(state, get_ollama_ps)),
        row("POST", "/v1/orvel/ollama/load", phone(labels::ollama), with(state, post_ollama_load), http::k_json_body),
        row("POST", "/v1/orvel/ollama/start", phone(labels::ollama), with(state, post_ollama_start)),
        row("POST", "/v1/orvel/ollama/stop", phone(labels::ollama), with(state, post_ollama_stop)),
        row("POST", "/v1/orvel/claude/start", phone(labels::claude_desktop), with(state, post_claude_start)),
        row("GET", "/v1/orvel/files/list", phone(labels::files), with(state, get_files_list), http::k_query),
        row("GET", "/v1/orvel/files/get", phone(labels::files), with(state, get_files_get), http::k_query),
        row("POST", "/v1/orvel/files/put", phone(labels::files),
            with(state, post_files_put), {http::BodyUse::bytes, true}),
        row("GET", "/v1/orvel/gpt/screen", phone(labels::desktop_app), with(state, get_gpt_screen)),
        row("POST", "/v1/orvel/gpt/action", phone(labels::desktop_app),
            with(state, post_gpt_action), http::k_json_body),
        row("GET", "/v1/orvel/machines", phone(labels::machines), with(state, get_machines)),
        row("POST", "/v1/orvel/machines", phone(labels::machines), with(state, post_machines), http::k_json_body),
        row("POST", "/v1/orvel/machines/forget", phone(labels::machines),
            with(state, post_machines_forget), http::k_json_body),
        row("POST", "/v1/orvel/inbox", from_pc(labels::inbox), with(state, post_inbox), http::k_json_body),
        row("POST", "/v1/orvel/inbox/stream", from_pc(labels::inbox),
            with(state, post_inbox_stream), {http::BodyUse::stream, true}),
        row("GET", "/v1/orvel/where", phone(labels::orvel), with(state, get_where)),
        row("GET", "/v1/orvel/peer/hello", open, with(state, get_peer_hello)),
        row("POST", "/v1/orvel/peer/ask", open, peer_ask, hello_body()),
        row("POST", "/v1/orvel/peer/welcome", from_pc(labels::linking), peer_welcome, hello_body()),
        row("GET", "/v1/orvel/claude/chats", phone(labels::claude_desktop), with(state, get_claude_chats)),
        row("GET", "/v1/orvel/claude/usage", phone(labels::claude_desktop), with_claude(get_claude_usage)),
        row("GET", "/v1/orvel/claude/asking", phone(labels::claude_desktop), with(state, get_claude_asking)),
        row("POST", "/v1/orvel/claude/new", phone(labels::claude_desktop),
            with(state, post_claude_new), http::k_json_body),
        row("POST", "/v1/orvel/claude/stop", phone(labels::claude_desktop),
            with(state, post_claude_stop), http::k_json_body),
        row("POST", "/v1/orvel/claude/answer", phone(labels::claude_desktop),
            with(state, post_claude_answer), http::k_json_body),
        row("POST", "/v1/orvel/claude/cancel", phone(labels::claude_desktop),
            with_claude(post_claude_cancel), http::k_json_body),
        row("POST", "/v1/orvel/claude/rename", phone(labels::claude_desktop),
            with(state, post_claude_rename), http::k_json_body),
        row("*", "/v1/orvel/media/tool/{port}/{*rest}", phone(labels::media),
            media(any_media_tool), http::k_streamed_body),
        row("GET", "/v1/orvel/media/hello", phone(labels::media), media_hello),
        row("GET", "/v1/orvel/media/progress", phone(labels::media), media(get_media_progress), http::k_query),
        row("GET", "/v1/orvel/browser/jobs", phone(labels::browser_jobs), with_jobs(get_browser_jobs), http::k_query),
        row("POST", "/v1/orvel/browser/jobs", phone(labels::browser_jobs),
            with_jobs(post_browser_jobs), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/action", phone(labels::browser_jobs),
            with_jobs(post_browser_jobs_action), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/complete", phone(labels::browser_jobs),
            with_jobs(post_browser_jobs_complete), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/cancel", phone(labels::browser_jobs),
            with_jobs(post_browser_jobs_cancel), http::k_json_body),
        row("POST", "/v1/orvel/browser/jobs/revoke", phone(labels::browser_jobs),
            with_jobs(post_browser_jobs_revoke), http::k_json_body),
        row("GET", "/v1/orvel/browser/extension/next", extension, with_jobs(get_browser_extension_next)),
        row("POST", "/v1/orvel/browser/extension/approve", extension,
            with_jobs(post_browser_extension_approve), http::k_json_body),
        row("POST", "/v1/orvel/browser/extension/report", extension,
            with_jobs(post_browser_extension_report), http::k_json_body),
    };
}

}  // namespace orvel
