#pragma once
// Getting hold of Claude Desktop's window (starting Claude Desktop when
// asked), typing through the clipboard, and opening a named chat.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/claude_desktop/toolkit.hpp"
#include "desktop/deps.hpp"

namespace orvel {
}

namespace orvel::desktop {

inline constexpr std::string_view k_claude_not_open = "Claude Desktop isn't open";
inline constexpr std::string_view k_claude_not_installed = "Claude Desktop isn't installed";
inline constexpr std::string_view k_claude_did_not_open = "Claude Desktop didn't open";
// How long a started Claude Desktop has to show its window, and how long it
// is given after that to draw its controls.
inline constexpr std::int64_t k_claude_start_wait_ms = 45'000;
inline constexpr std::int64_t k_claude_start_look_ms = 500;
inline constexpr std::int64_t k_claude_settle_ms = 5'000;

// The desktop and clock of `deps`.
DesktopDriver driver_of(const DesktopDeps& deps);

class WindowHands;

enum class StartClaude { no, yes };

// Claude Desktop's window; with StartClaude::yes a missing window is
// started (as an app package, else from its program file) and waited for.
Result<platform::WindowHandle> ensure_claude_window(const DesktopDriver& driver, StartClaude start);

Result<void> set_clipboard_text(const DesktopDriver& driver, std::string_view text);
std::optional<std::string> read_clipboard_text(const DesktopDriver& driver);

using KeySequence = std::function<Result<void>(const DesktopDriver&)>;

// Puts `text` on the clipboard, runs `keys` (which paste it), then puts the
// clipboard's earlier text back. Gives the sequence's result, or
// "clipboard: …" when the text couldn't be placed.
Result<void> type_via_clipboard(const DesktopDriver& driver, std::string_view text, const KeySequence& keys);

// Where to click to type: the message box's centre, else the middle of the
// window's width `click_from_bottom` pixels above its bottom edge.
Result<ScreenPoint> typing_point(const DesktopDriver& driver, platform::WindowHandle window,
                                 std::int32_t click_from_bottom);

// A key pressed and released.
Result<void> click_key(const DesktopDriver& driver, platform::Key key);

// Control held while `key` is clicked; failures are ignored.
void control_click(const DesktopDriver& driver, platform::Key key);

// Alt first (the system lets a program bring a window forward only right
// after keyboard input), then the window to the front, then `wait_ms`.
void bring_forward(const DesktopDriver& driver, platform::WindowHandle window, std::int64_t wait_ms);

// Finds the chat in the sidebar (scrolling it when needed) and clicks it.
Result<void> click_sidebar_chat(const DesktopDriver& driver, platform::WindowHandle window, const std::string& title);

// A clipboard error of `type_via_clipboard` as it is; a key error in the
// caller's words ("{}" is the error).
Result<void> typing_outcome(Result<void> typed, std::string_view key_wording);

// Opens the chat titled `title` in Claude Desktop, holding the Claude lock.
Result<void> open_in_claude(const DesktopDriver& driver, WindowHands& hands, std::string title);

}  // namespace orvel::desktop
