#pragma once
// The route table of the local API: every subsystem's routes, put together.

#include <memory>
#include <vector>

#include "chat/completions.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "http/api.hpp"
#include "program/program.hpp"

namespace orvel {

// Every path of the local API and its handler, working with `stores`.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state, const ProgramStores& stores);
// The same with stores of its own, for a test that serves only the API.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state);

// Every backend of the chat core over the state, with Claude Desktop's
// `claude` memory, the program's hands on the apps' windows and its Claude
// Code launches (whose roster lists the chats' `claude` runs).
BackendTable program_chat_backends(const std::shared_ptr<AppState>& state,
                                   std::shared_ptr<desktop::ClaudeDesktopMemory> claude,
                                   std::shared_ptr<desktop::WindowHands> hands,
                                   std::shared_ptr<SessionLaunches> cli_launches);

}  // namespace orvel
