/*
 * Adds the desktop apps' endpoints to the program's route table, tying each method and path to who
 * may call it, the handler that answers and the part of the request it reads. The handlers live
 * with their own apps; here they are only bound to the shared deps. A new endpoint needs its
 * handler declared in one of the included headers and a row in the list below.
 */
#include "desktop/desktop_routes.hpp"

#include "desktop/approvals_routes.hpp"
#include "desktop/claude_accounts.hpp"
#include "desktop/claude_code/routes.hpp"
#include "desktop/claude_desktop/routes.hpp"
#include "desktop/daz_oredor/routes.hpp"

namespace orvel {

namespace {

// Used by the one row here that is meant for an agent and not the phone, so it is spelled out
// instead of built with phone(); the text says who the route is for.
constexpr http::Access approvals_mcp{http::Caller::agent, labels::approvals, "Only for Claude Code running on this PC."};

}  // namespace

void add_desktop_routes(RouteTable& table, const DesktopDeps& deps) {
    using namespace routes;
    // Appends, so rows already in the table keep their places. The last argument must suit the
    // handler: post_gpt_action takes its action from request.json, hence k_json_body.
    // /v1/orvel/approvals/mcp names k_body_bytes instead, and rows such as /v1/orvel/gpt/screen,
    // whose handler ignores the request, name nothing.
    table.insert(table.end(), {
        row("GET", "/v1/orvel/cli/chats", phone(labels::claude_code), with(deps, get_cli_chats)),
        row("POST", "/v1/orvel/cli/send", phone(labels::claude_code), with(deps, post_cli_send),
            http::k_json_body),
        row("GET", "/v1/orvel/cli/folders", phone(labels::claude_cli_folder),
            with(deps, get_cli_folders), http::k_query),
        row("POST", "/v1/orvel/cli/folder", phone(labels::claude_cli_folder),
            with(deps, post_cli_folder), http::k_json_body),
        row("GET", "/v1/orvel/claude/accounts", phone(labels::claude_desktop), with(deps, get_claude_accounts)),
        row("POST", "/v1/orvel/claude/accounts", phone(labels::claude_desktop),
            with(deps, post_claude_accounts), http::k_json_body),
        row("GET", "/v1/orvel/approvals", phone(labels::approvals), with(deps, get_approvals)),
        row("POST", "/v1/orvel/approvals/answer", phone(labels::approvals),
            with(deps, post_approvals_answer), http::k_json_body),
        row("POST", "/v1/orvel/approvals/mcp", approvals_mcp, with(deps, post_approvals_mcp),
            http::k_body_bytes),
        row("POST", "/v1/orvel/claude/start", phone(labels::claude_desktop), with(deps, post_claude_start)),
        row("GET", "/v1/orvel/gpt/screen", phone(labels::desktop_app), with(deps, get_gpt_screen)),
        row("POST", "/v1/orvel/gpt/action", phone(labels::desktop_app),
            with(deps, post_gpt_action), http::k_json_body),
        row("GET", "/v1/orvel/claude/chats", phone(labels::claude_desktop), with(deps, get_claude_chats)),
        row("GET", "/v1/orvel/claude/usage", phone(labels::claude_desktop), with(deps, get_claude_usage)),
        row("GET", "/v1/orvel/claude/asking", phone(labels::claude_desktop), with(deps, get_claude_asking)),
        row("POST", "/v1/orvel/claude/new", phone(labels::claude_desktop),
            with(deps, post_claude_new), http::k_json_body),
        row("POST", "/v1/orvel/claude/stop", phone(labels::claude_desktop),
            with(deps, post_claude_stop), http::k_json_body),
        row("POST", "/v1/orvel/claude/answer", phone(labels::claude_desktop),
            with(deps, post_claude_answer), http::k_json_body),
        row("POST", "/v1/orvel/claude/cancel", phone(labels::claude_desktop),
            with(deps, post_claude_cancel), http::k_json_body),
        row("POST", "/v1/orvel/claude/rename", phone(labels::claude_desktop),
            with(deps, post_claude_rename), http::k_json_body),
    });
}

}  // namespace orvel
