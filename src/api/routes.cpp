// The route table of the local API: every path, its method and its handler,
// in one list. A route whose handler isn't built yet is left out and so
// answers 404.

#include "api/routes.hpp"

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
    return [state = std::move(state), handler](http::Request request) { return handler(state, std::move(request)); };
}

// Every backend the chat core hands chats to: the core's own and the model
// backends above it.
BackendTable chat_backends(std::shared_ptr<desktop::ClaudeDesktopMemory> claude) {
    BackendTable backends = desktop::claude_desktop_backend_rows(std::move(claude));
    backends.push_back(claude_cli_backend_row());
    backends.push_back(chatgpt_backend_row());
    for (auto& row : core_backends()) backends.push_back(std::move(row));
    return backends;
}

}  // namespace

std::vector<http::Route> server_routes(std::shared_ptr<AppState> state) {
    // Sends into one Claude Code chat wait for each other across requests.
    auto cli_launches = std::make_shared<SessionLaunches>();
    auto cli_send = [state, cli_launches](http::Request request) {
        return post_cli_send(state, cli_launches, std::move(request));
    };
    // Claude Code transcripts read so far, shared by everything that reads them.
    auto transcripts = std::make_shared<TranscriptCache>();
    auto cli_history = [state, transcripts](http::Request request) {
        return get_cli_history(state, transcripts, std::move(request));
    };
    auto peer_ask = [state, links = program_link_state()](http::Request request) {
        return post_peer_ask(state, links, std::move(request));
    };
    auto peer_welcome = [state, links = program_link_state()](http::Request request) {
        return post_peer_welcome(state, links, std::move(request));
    };
    // Call-backs, the last usage figure and the delivery gate of Claude Desktop.
    auto claude = std::make_shared<desktop::ClaudeDesktopMemory>();
    auto with_claude = [state, claude](auto handler) {
        return [state, claude, handler](http::Request request) { return handler(state, claude, std::move(request)); };
    };
    auto chat = chat_completions_handler(state, chat_backends(claude));
    auto media_hello_sources = std::make_shared<MediaHelloSources>();
    media_hello_sources->claude_cli = [] { return claude_cli_version(); };
    media_hello_sources->version = current_version();
    auto media = [state, apps = program_media_apps()](auto handler) {
        return [state, apps, handler](http::Request request) { return handler(state, apps, std::move(request)); };
    };
    auto media_hello = [state, media_hello_sources](http::Request request) {
        return get_media_hello(state, media_hello_sources, std::move(request));
    };
    // The questions of agents waiting for the phone, shared by the three approvals routes.
    auto approvals = program_approvals();
    auto with_approvals = [state, approvals](auto handler) -> http::Handler {
        return [state, approvals, handler](http::Request request) { return handler(state, approvals, std::move(request)); };
    };
    // The tools' picture requests and what their machine tools stand on.
    auto tools = std::make_shared<tools::ToolsContext>();
    tools->machines.machine_names = machine_names_text;
    tools->machines.send_file = send_file_to_machine;
    tools->machines.print_here = [](std::shared_ptr<AppState>, std::string path) -> Task<Result<void>> {
        auto job = [path] { return print_here(path); };
        co_return co_await run_blocking(std::move(job));
    };
    auto with_tools = [state, tools](auto handler) -> http::Handler {
        return [state, tools, handler](http::Request request) { return handler(state, tools, std::move(request)); };
    };
    auto claude_history = [state, transcripts](http::Request request) {
        return get_claude_history(state, transcripts, std::move(request));
    };
    // Browser jobs: one store for the phone, the extension and the agents' tools.
    auto with_jobs = [state, jobs = program_browser_jobs(state->settings_path)](auto handler) -> http::Handler {
        return [state, jobs, handler](http::Request request) { return handler(state, jobs, std::move(request)); };
    };
    return {
        {"GET", "/", get_root},
        {"GET", "/v1", get_root},
        {"POST", "/v1/chat/completions", chat, http::k_json_body},
        {"POST", "/chat/completions", chat, http::k_json_body},
        {"GET", "/v1/models", with(state, get_models)},
        {"GET", "/models", with(state, get_models)},
        {"POST", "/v1/orvel/pair", with(state, post_pair), http::k_json_body},
        {"GET", "/v1/orvel/cli/chats", with(state, get_cli_chats)},
        {"GET", "/v1/orvel/cli/history", cli_history, http::k_query},
        {"POST", "/v1/orvel/cli/send", cli_send, http::k_json_body},
        {"GET", "/v1/orvel/cli/folders", with(state, get_cli_folders), http::k_query},
        {"POST", "/v1/orvel/cli/folder", with(state, post_cli_folder), http::k_json_body},
        {"GET", "/v1/orvel/chats", with(state, get_chats)},
        {"GET", "/v1/orvel/chats/one", with(state, get_chats_one), http::k_query},
        {"POST", "/v1/orvel/chats", with(state, post_chats), http::k_json_body},
        {"POST", "/v1/orvel/chats/forget", with(state, post_chats_forget), http::k_json_body},
        {"GET", "/v1/orvel/devices", with(state, get_devices)},
        {"POST", "/v1/orvel/devices/forget", with(state, post_devices_forget), http::k_json_body},
        {"GET", "/v1/orvel/stats", with(state, get_stats)},
        {"GET", "/v1/orvel/claude/accounts", with(state, get_claude_accounts)},
        {"POST", "/v1/orvel/claude/accounts", with(state, post_claude_accounts), http::k_json_body},
        {"GET", "/v1/orvel/approvals", with_approvals(get_approvals)},
        {"POST", "/v1/orvel/approvals/answer", with_approvals(post_approvals_answer), http::k_json_body},
        {"POST", "/v1/orvel/approvals/mcp", with_approvals(post_approvals_mcp), http::k_body_bytes},
        {"GET", "/v1/orvel/claude/history", claude_history, http::k_query},
        {"GET", "/v1/orvel/claude/picture", with(state, get_claude_picture), http::k_query},
        {"GET", "/v1/orvel/tools/mcp", get_tools_mcp},
        {"POST", "/v1/orvel/tools/mcp", with_tools(tools::post_tools_mcp), http::k_body_bytes},
        {"GET", "/v1/orvel/pictures/wanted", with_tools(tools::get_pictures_wanted)},
        {"POST", "/v1/orvel/pictures/done", with_tools(tools::post_pictures_done), http::k_json_body},
        {"POST", "/v1/orvel/image", with_tools(tools::post_image), http::k_body_bytes},
        {"GET", "/v1/orvel/created", with(state, get_created)},
        {"GET", "/v1/orvel/created/file", with(state, get_created_file), http::k_query},
        {"GET", "/v1/orvel/ollama", with(state, get_ollama)},
        {"GET", "/v1/orvel/ollama/ps", with(state, get_ollama_ps)},
        {"POST", "/v1/orvel/ollama/load", with(state, post_ollama_load), http::k_json_body},
        {"POST", "/v1/orvel/ollama/start", with(state, post_ollama_start)},
        {"POST", "/v1/orvel/ollama/stop", with(state, post_ollama_stop)},
        {"POST", "/v1/orvel/claude/start", with(state, post_claude_start)},
        {"GET", "/v1/orvel/files/list", with(state, get_files_list), http::k_query},
        {"GET", "/v1/orvel/files/get", with(state, get_files_get), http::k_query},
        {"POST", "/v1/orvel/files/put", with(state, post_files_put), {http::BodyUse::bytes, true}},
        {"GET", "/v1/orvel/gpt/screen", with(state, get_gpt_screen)},
        {"POST", "/v1/orvel/gpt/action", with(state, post_gpt_action), http::k_json_body},
        {"GET", "/v1/orvel/machines", with(state, get_machines)},
        {"POST", "/v1/orvel/machines", with(state, post_machines), http::k_json_body},
        {"POST", "/v1/orvel/machines/forget", with(state, post_machines_forget), http::k_json_body},
        {"POST", "/v1/orvel/inbox", with(state, post_inbox), http::k_json_body},
        {"POST", "/v1/orvel/inbox/stream", with(state, post_inbox_stream), {http::BodyUse::stream, true}},
        {"GET", "/v1/orvel/where", with(state, get_where)},
        {"GET", "/v1/orvel/peer/hello", with(state, get_peer_hello)},
        {"POST", "/v1/orvel/peer/ask", peer_ask, hello_body()},
        {"POST", "/v1/orvel/peer/welcome", peer_welcome, hello_body()},
        {"GET", "/v1/orvel/claude/chats", with(state, get_claude_chats)},
        {"GET", "/v1/orvel/claude/usage", with_claude(get_claude_usage)},
        {"GET", "/v1/orvel/claude/asking", with(state, get_claude_asking)},
        {"POST", "/v1/orvel/claude/new", with(state, post_claude_new), http::k_json_body},
        {"POST", "/v1/orvel/claude/stop", with(state, post_claude_stop), http::k_json_body},
        {"POST", "/v1/orvel/claude/answer", with(state, post_claude_answer), http::k_json_body},
        {"POST", "/v1/orvel/claude/cancel", with_claude(post_claude_cancel), http::k_json_body},
        {"POST", "/v1/orvel/claude/rename", with(state, post_claude_rename), http::k_json_body},
        {"*", "/v1/orvel/media/tool/{port}/{*rest}", media(any_media_tool), http::k_body_bytes},
        {"GET", "/v1/orvel/media/hello", media_hello},
        {"GET", "/v1/orvel/media/progress", media(get_media_progress), http::k_query},
        {"GET", "/v1/orvel/browser/jobs", with_jobs(get_browser_jobs), http::k_query},
        {"POST", "/v1/orvel/browser/jobs", with_jobs(post_browser_jobs), http::k_json_body},
        {"POST", "/v1/orvel/browser/jobs/action", with_jobs(post_browser_jobs_action), http::k_json_body},
        {"POST", "/v1/orvel/browser/jobs/complete", with_jobs(post_browser_jobs_complete), http::k_json_body},
        {"POST", "/v1/orvel/browser/jobs/cancel", with_jobs(post_browser_jobs_cancel), http::k_json_body},
        {"POST", "/v1/orvel/browser/jobs/revoke", with_jobs(post_browser_jobs_revoke), http::k_json_body},
        {"GET", "/v1/orvel/browser/extension/next", with_jobs(get_browser_extension_next)},
        {"POST", "/v1/orvel/browser/extension/approve", with_jobs(post_browser_extension_approve), http::k_json_body},
        {"POST", "/v1/orvel/browser/extension/report", with_jobs(post_browser_extension_report), http::k_json_body},
    };
}

}  // namespace orvel
