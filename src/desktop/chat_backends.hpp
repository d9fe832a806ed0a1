#pragma once
// The whole backend table of the chat core: the core's own rows and those of
// the model backends above it, for everything that hands chats to the core
// (the local API's chat route and the window's chat).

#include <memory>

#include "backends/deps.hpp"
#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "desktop/deps.hpp"

namespace orvel {

// Claude Desktop's rows share the memory of `desktop` (its delivery gate and
// call-backs) with whoever else is handed the same memory, and its window
// hands with the program's other hands on that window.
BackendTable every_chat_backend(const DesktopDeps& desktop, const BackendDeps& account,
                                const PassthroughDeps& passthrough);

}  // namespace orvel
