#pragma once
// Typing a phone message into a named Claude Desktop chat: its pictures and
// files saved and pasted, the words pasted and sent, and a check that they
// left the message box. The answer only says the message got in; Claude's
// reply is read later from the chat's history.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "chat/completions.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "desktop/claude_desktop/window.hpp"

namespace orvel {
class ActivityLog;
}

namespace orvel::desktop {

inline constexpr std::string_view k_called_back = "Cancelled from the phone";
inline constexpr std::string_view k_still_in_box =
    "Claude Desktop didn't take it: the words are still in its box on the PC.";

// What the typing job gets of one delivery.
struct ClaudeDelivery {
    std::string title;
    std::string text;
    std::vector<std::filesystem::path> pasted_files;
    std::int32_t click_from_bottom = 110;
};

// Whether the message box still holds `probe` (words joined by single blanks).
bool prompt_box_holds(const DesktopDriver& driver, platform::WindowHandle window, std::string_view probe);

// The first 24 characters of the text with its words joined by single blanks.
std::string box_probe(std::string_view text);

// Opens the chat from the sidebar and types the delivery into it, holding the
// Claude lock of `hands` throughout.
Result<void> type_into_claude_chat(const DesktopDriver& driver, WindowHands& hands, CalledBackMessages& called_back,
                                   ClaudeDelivery delivery);

// Presses "Switch model" once Claude Desktop shows it (a few tries); no lock,
// failures are only left unlogged.
void switch_claude_model(const DesktopDriver& driver, ActivityLog& log);

// The chat core's backend for "claude-desktop/{title}": {"delivered": true},
// 400 "Nothing to send.", or 502 "Claude Desktop: …". Its memory is `deps.claude`.
Task<http::Reply> deliver_to_claude_desktop(DesktopDeps deps, std::string title, nlohmann::json body);

// The chat core's rows "claude-desktop" (a chat by its title) and
// "claude-desktop-id" (a chat by its Claude Code session id). They share
// `deps.claude` and the window's lock of `deps.hands` with whoever else is
// handed them.
BackendTable claude_desktop_backend_rows(DesktopDeps deps);

}  // namespace orvel::desktop
