#pragma once
// The whole backend table of the chat core: the core's own rows and those of
// the model backends above it, for everything that hands chats to the core
// (the local API's chat route and the window's chat).

#include <memory>

#include "chat/completions.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "desktop/window_hands.hpp"

namespace orvel {

class AppState;

// Claude Desktop's rows share `claude` (its delivery gate and call-backs)
// with whoever else is handed the same memory, and the window's lock of
// `hands` with the program's other hands on that window.
BackendTable every_chat_backend(const std::shared_ptr<AppState>& state,
                                std::shared_ptr<desktop::ClaudeDesktopMemory> claude,
                                std::shared_ptr<desktop::WindowHands> hands);

}  // namespace orvel
