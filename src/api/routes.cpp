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
#include "backends/ollama.hpp"
#include "desktop/claude_accounts.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_code/routes.hpp"
#include "desktop/claude_desktop/routes.hpp"
#include "links/files.hpp"
#include "history/claude_routes.hpp"
#include "history/transcript.hpp"
#include "history/transcript_routes.hpp"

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
BackendTable chat_backends() {
    BackendTable backends{chatgpt_backend_row()};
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
    auto claude_history = [state, transcripts](http::Request request) {
        return get_claude_history(state, transcripts, std::move(request));
    };
    auto chat = chat_completions_handler(state, chat_backends());
    return {
        {"GET", "/", get_root},
        {"GET", "/v1", get_root},
        {"POST", "/v1/chat/completions", chat, http::k_json_body},
        {"POST", "/chat/completions", chat, http::k_json_body},
        {"POST", "/v1/orvel/pair", with(state, post_pair), http::k_json_body},
        {"GET", "/v1/orvel/cli/chats", with(state, get_cli_chats)},
        {"GET", "/v1/orvel/cli/history", cli_history, http::k_query},
        {"POST", "/v1/orvel/cli/send", cli_send, http::k_json_body},
        {"GET", "/v1/orvel/cli/folders", with(state, get_cli_folders), http::k_query},
        {"POST", "/v1/orvel/cli/folder", with(state, post_cli_folder), http::k_json_body},
        {"GET", "/v1/orvel/devices", with(state, get_devices)},
        {"POST", "/v1/orvel/devices/forget", with(state, post_devices_forget), http::k_json_body},
        {"GET", "/v1/orvel/stats", with(state, get_stats)},
        {"GET", "/v1/orvel/claude/accounts", with(state, get_claude_accounts)},
        {"POST", "/v1/orvel/claude/accounts", with(state, post_claude_accounts), http::k_json_body},
        {"GET", "/v1/orvel/claude/history", claude_history, http::k_query},
        {"GET", "/v1/orvel/claude/picture", with(state, get_claude_picture), http::k_query},
        {"GET", "/v1/orvel/tools/mcp", get_tools_mcp},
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
    };
}

}  // namespace orvel
