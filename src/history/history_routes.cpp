/*
 * Adds the rows for chats and history to the route table. Each row joins a method and path with a
 * label and a handler given the deps, plus options where the request carries a query or a body.
 */
#include "history/history_routes.hpp"

#include "history/claude_routes.hpp"
#include "history/phone_chat_routes.hpp"
#include "history/transcript.hpp"
#include "history/transcript_routes.hpp"

namespace orvel {

namespace {

// A JSON body as long as a phone's chat of 100,000 messages.
const http::RouteOptions long_json{http::BodyUse::json, false, nullptr, http::k_json_item_limit_long};

}  // namespace

void add_history_routes(RouteTable& table, const HistoryDeps& deps) {
    using namespace routes;
    // The rows go after those already in the table. `deps` holds shared pointers, so the handlers
    // work on one transcript cache and one chat store. Only the posting of a whole chat takes the
    // long item limit.
    table.insert(table.end(), {
        row("GET", "/v1/orvel/cli/history", phone(labels::claude_code), with(deps, get_cli_history), http::k_query),
        row("GET", "/v1/orvel/chats", phone(labels::your_chats), with(deps, get_chats)),
        row("GET", "/v1/orvel/chats/one", phone(labels::your_chats), with(deps, get_chats_one), http::k_query),
        row("POST", "/v1/orvel/chats", phone(labels::your_chats), with(deps, post_chats), long_json),
        row("POST", "/v1/orvel/chats/forget", phone(labels::your_chats), with(deps, post_chats_forget),
            http::k_json_body),
        row("GET", "/v1/orvel/claude/history", phone(labels::claude_desktop), with(deps, get_claude_history),
            http::k_query),
        row("GET", "/v1/orvel/claude/picture", phone(labels::claude_desktop), with(deps, get_claude_picture),
            http::k_query),
    });
}

}  // namespace orvel
