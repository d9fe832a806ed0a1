#include "chat/chat_routes.hpp"

namespace orvel {

void add_chat_routes(RouteTable& table, const ChatDeps& deps) {
    using namespace routes;
    auto chat = chat_completions_handler(deps);
    table.push_back(row("POST", "/v1/chat/completions", phone(""), chat, http::k_json_body));
    table.push_back(row("POST", "/chat/completions", phone(""), chat, http::k_json_body));
}

}  // namespace orvel
