#include "desktop/chat_backends.hpp"

#include "backends/chatgpt/chat.hpp"
#include "desktop/claude_code/answers.hpp"
#include "desktop/claude_desktop/delivery.hpp"

namespace orvel {

BackendTable every_chat_backend(std::shared_ptr<desktop::ClaudeDesktopMemory> claude,
                                std::shared_ptr<desktop::WindowHands> hands) {
    BackendTable backends = desktop::claude_desktop_backend_rows(std::move(claude), std::move(hands));
    backends.push_back(claude_cli_backend_row());
    backends.push_back(chatgpt_backend_row());
    for (auto& row : core_backends()) backends.push_back(std::move(row));
    return backends;
}

}  // namespace orvel
