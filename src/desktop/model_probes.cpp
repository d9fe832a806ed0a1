#include "desktop/model_probes.hpp"

#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_desktop/sidebar.hpp"

namespace orvel::desktop {

ClaudeModelProbes claude_model_probes(const platform::Desktop& desktop, std::shared_ptr<Clock> clock) {
    ClaudeModelProbes probes;
    // Only counted: reading the sidebar needs no hand on the window, so the
    // Claude lock isn't taken and a refresh never waits for a delivery.
    probes.desktop_chats = [&desktop, clock = std::move(clock)]() -> Result<std::size_t> {
        auto chats = claude_chat_list(DesktopDriver{desktop, clock});
        if (!chats) return tl::unexpected(chats.error());
        return chats->size();
    };
    probes.code_answers = [] { return claude_cli_version(); };
    return probes;
}

}  // namespace orvel::desktop
