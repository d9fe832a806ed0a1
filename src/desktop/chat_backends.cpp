/*
 * Joins the backend rows into one table, Claude Desktop's first and the core's own last.
 */
#include "desktop/chat_backends.hpp"

#include "backends/chatgpt/chat.hpp"
#include "chat/completions.hpp"
#include "desktop/claude_code/answers.hpp"
#include "desktop/claude_desktop/delivery.hpp"

namespace orvel {

BackendTable every_chat_backend(const DesktopDeps& desktop, const BackendDeps& account,
                                const PassthroughDeps& passthrough) {
    BackendTable backends = desktop::claude_desktop_backend_rows(desktop);
    backends.push_back(claude_cli_backend_row(desktop));
    backends.push_back(chatgpt_backend_row(account));
    // Moved rather than copied, since a row can hold a handler together with the dependencies it
    // captured.
    for (auto& row : core_backends(passthrough)) backends.push_back(std::move(row));
    return backends;
}

}  // namespace orvel
