#include "desktop/chat_backends.hpp"

#include "backends/chatgpt/chat.hpp"
#include "backends/deps.hpp"
#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "desktop/deps.hpp"
#include "desktop/claude_code/answers.hpp"
#include "desktop/claude_desktop/delivery.hpp"

namespace orvel {

BackendTable every_chat_backend(const std::shared_ptr<AppState>& state,
                                std::shared_ptr<desktop::ClaudeDesktopMemory> claude,
                                std::shared_ptr<desktop::WindowHands> hands) {
    DesktopDeps desktop = desktop_deps(state, std::move(hands), nullptr, nullptr, std::move(claude));
    BackendTable backends = desktop::claude_desktop_backend_rows(desktop);
    backends.push_back(claude_cli_backend_row(desktop));
    backends.push_back(chatgpt_backend_row(backend_deps(state)));
    for (auto& row : core_backends(passthrough_deps(state))) backends.push_back(std::move(row));
    return backends;
}

}  // namespace orvel
