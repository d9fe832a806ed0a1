// The route table of the local API: every path, its method and its handler,
// in one list. A route whose handler isn't built yet is left out and so
// answers 404.

#include <functional>

#include "server.hpp"
#include "server_chat.hpp"
#include "state.hpp"

namespace orvel {

namespace {

// The tools server speaks JSON-RPC over POST only.
Task<http::Reply> get_tools_mcp(http::Request) { co_return http::empty_response(405); }

}  // namespace

std::vector<http::Route> server_routes(std::shared_ptr<AppState> state) {
    return {
        {"GET", "/", get_root},
        {"GET", "/v1", get_root},
        {"POST", "/v1/chat/completions", std::bind_front(chat_completions_route, state), http::k_json_body},
        {"POST", "/chat/completions", std::bind_front(chat_completions_route, state), http::k_json_body},
        {"GET", "/v1/orvel/tools/mcp", get_tools_mcp},
    };
}

}  // namespace orvel
