#include "chat/chat_routes.hpp"

namespace orvel {

namespace {

// A phone sends the whole conversation with each new message. Of its
// messages the chat core reads only the last one from the person (for the
// log); the body goes on as the phone wrote it, or is read whole by a backend
// that takes the document.
http::RouteOptions chat_body() {
    http::RouteOptions options{http::BodyUse::json};
    options.json_skim = http::JsonSkim{"messages", "role", "user"};
    return options;
}

}  // namespace

void add_chat_routes(RouteTable& table, const ChatDeps& deps) {
    using namespace routes;
    auto chat = chat_completions_handler(deps);
    table.push_back(row("POST", "/v1/chat/completions", phone(""), chat, chat_body()));
    table.push_back(row("POST", "/chat/completions", phone(""), chat, chat_body()));
}

}  // namespace orvel
