#pragma once
// What the program reads and presses in Claude Desktop's main window: the
// window itself, its controls, the chats of its sidebar, named controls, the
// message box and which chat is open. Built on the automation toolkit; every
// call is blocking and keeps nothing between calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/automation.hpp"

namespace orvel::desktop {

using ClaudeElement = WindowElement;

// One chat of the sidebar, in sidebar order.
struct ClaudeSidebarEntry {
    std::string title;
    // The short label in front of the title on the chat's button, trimmed.
    std::string status;
    // The chat's own button: clicking it opens the chat.
    platform::ElementRef element;
};

enum class OpenChat { yes, no, cannot_tell };

inline constexpr std::string_view k_claude_image = "claude.exe";
inline constexpr std::string_view k_more_options = "More options for ";
inline constexpr std::string_view k_prompt_box = "Prompt";
inline constexpr std::string_view k_window_not_found = "couldn't find where Claude's window is";

// Claude Desktop's main window: the largest visible titled window of claude.exe.
std::optional<platform::WindowHandle> find_claude_window(const DesktopDriver& driver);

Result<std::vector<ClaudeElement>> claude_elements(const DesktopDriver& driver, platform::WindowHandle window);

// The chats of the sidebar, read from the controls listed (pure).
std::vector<ClaudeSidebarEntry> sidebar_entries_of(const std::vector<ClaudeElement>& elements);
Result<std::vector<ClaudeSidebarEntry>> sidebar_entries(const DesktopDriver& driver, platform::WindowHandle window);

// After `wait_ms`, the entry titled exactly `title`, if the sidebar shows it.
std::optional<ClaudeSidebarEntry> sidebar_entry_now(const DesktopDriver& driver, platform::WindowHandle window,
                                                    std::string_view title, std::int64_t wait_ms);

// The entry of that chat, brought into the sidebar by waiting, then scrolling
// the sidebar, then turning the mouse wheel over it.
Result<ClaudeSidebarEntry> find_sidebar_entry(const DesktopDriver& driver, platform::WindowHandle window,
                                              std::string title);

// The first Button whose name matches `name` (trimmed, case-folded),
// invoked or else clicked.
Result<void> press_claude_button(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name);

// As `press_claude_button`, for a Button, MenuItem or ListItem.
Result<void> press_claude_control(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name);

// The centre of the edit control "Prompt", not scrolled into view.
std::optional<ScreenPoint> prompt_box_center(const DesktopDriver& driver, platform::WindowHandle window);

// The open chat's title, read from the controls listed (pure).
std::optional<std::string> open_chat_title(const std::vector<ClaudeElement>& elements);
OpenChat open_chat_is(const DesktopDriver& driver, platform::WindowHandle window, std::string_view title);

}  // namespace orvel::desktop
