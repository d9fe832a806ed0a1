#pragma once
// The other ways the phone drives Claude Desktop: a new chat, stopping an
// answer, pressing one of the buttons of a question Claude shows, reading
// that question, and reading the usage figures. Blocking; run on the
// blocking pool.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/claude_desktop/memory.hpp"
#include "desktop/claude_desktop/window.hpp"

namespace orvel {
class ActivityLog;
class SettingsStore;
}  // namespace orvel

namespace orvel::desktop {

// Names of the buttons of a permission question, compared trimmed and lower-cased.
inline constexpr std::array<std::string_view, 14> k_claude_choice_labels = {
    "allow",
    "allow once",
    "allow always",
    "allow for this chat",
    "always allow",
    "approve",
    "accept",
    "yes, allow",
    "yes, and don't ask again",
    "deny",
    "don't allow",
    "reject",
    "no, don't allow",
    "reject and tell claude what to do differently",
};

inline constexpr std::array<std::string_view, 4> k_stop_labels = {"Stop", "Stop response", "Stop generating",
                                                                  "Interrupt"};

inline constexpr std::string_view k_usage_not_shown = "Claude Desktop isn't showing its usage right now";

struct ClaudeAsking {
    std::string question;
    std::vector<std::string> choices;  // as Claude Desktop names them, in window order
};

// Control+N, then the text pasted and sent as the new chat's first message,
// clicked into where `settings` says.
Result<void> start_claude_chat(const DesktopDriver& driver, const SettingsStore& settings, ActivityLog& log,
                               std::string text);

// Stops the answer in `chat` (empty: the chat on screen) with a stop button,
// else Escape. Holds the Claude lock.
Result<void> stop_claude(const DesktopDriver& driver, WindowHands& hands, ActivityLog& log, std::string chat);

// Presses the button named `choice` (trimmed, case-folded), in `chat` when
// the sidebar shows it, else in the chat on screen.
Result<void> press_claude_choice(const DesktopDriver& driver, ActivityLog& log, std::string chat, std::string choice);

// The question Claude Desktop asks and its buttons; an empty question and no
// choices when fewer than two permission buttons show.
Result<ClaudeAsking> claude_asking(const DesktopDriver& driver);

// The usage button's label with the session figure read from its panel, or
// the last figure read and how old it is, or the label alone.
Result<std::string> claude_usage_label(const DesktopDriver& driver, UsageMemory& memory);

}  // namespace orvel::desktop
