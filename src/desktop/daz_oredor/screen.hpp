#pragma once
// DAZ Oredor's view of the ChatGPT or Codex desktop app: its window found
// among the desktop's, its controls read through the accessibility tree and
// turned into a flat list of nodes the phone draws and acts on. Every call
// blocks (run it on the blocking pool) and keeps nothing between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "desktop/automation.hpp"

namespace orvel::desktop {

class WindowHands;

inline constexpr std::string_view k_gpt_not_open = "Open ChatGPT Desktop on your PC, and keep Windows unlocked.";
inline constexpr std::string_view k_gpt_no_controls =
    "ChatGPT isn't exposing its chat controls to Windows accessibility yet. Enable screen-reader support in "
    "ChatGPT, or restart it with --force-renderer-accessibility.";
inline constexpr std::string_view k_codex_did_not_open = "Codex didn't open on your PC";
inline constexpr std::string_view k_codex_started = "Started Codex for the phone";

// A started Codex has 60 looks half a second apart to show its window, and
// then a while to draw its controls.
inline constexpr int k_codex_looks = 60;
inline constexpr std::int64_t k_codex_look_ms = 500;
inline constexpr std::int64_t k_codex_settle_ms = 4'000;

// One control as the phone sees it.
struct GptNode {
    std::string id;      // `runtime_id_text`
    std::int64_t order = 0;  // index in the element list, nodes or not
    std::string role;    // "edit", "button", "text" or "scroll"
    std::string text;    // the name as read, untrimmed
    std::string value;   // `element_value` for "edit", else empty
    bool enabled = false;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

nlohmann::json to_json_value(const GptNode& node);

// The runtime id's parts in decimal joined by "."; nothing when it can't be
// read or has more than 33 parts.
std::optional<std::string> runtime_id_text(const platform::ElementRef& element);

// What an edit box holds: its value, else its document text unless that only
// repeats one of the app's placeholders; the empty text when nothing reads.
std::string element_value(const platform::ElementRef& element);

// The node of one element, or nothing when the phone shouldn't see it
// (off screen, no size, no role, blank, a caption button, a password box).
std::optional<GptNode> gpt_node(const platform::ElementRef& element, std::int64_t order);

// The handle as the system's signed decimal text, the form the phone sends back.
std::string window_text(platform::WindowHandle window);

// The app window to drive: the largest visible titled window of chatgpt.exe
// or codex.exe, a Codex package's always first; or `k_gpt_not_open`.
Result<platform::WindowHandle> find_gpt_window(const DesktopDriver& driver);

// True when a visible window of the Codex package is open.
bool codex_window_open(const DesktopDriver& driver);

// Starts the Codex app with its accessibility tree on when no Codex window is
// open and waits for one; whether it started it.
Result<bool> start_codex_if_absent(const DesktopDriver& driver);

// The PowerShell script that starts the Codex package's app.
std::string codex_start_script();

// Every descendant of the window that could be fetched, after waking the
// accessibility of its web renderers.
Result<std::vector<platform::ElementRef>> collect_gpt_elements(const DesktopDriver& driver,
                                                               platform::AutomationSession& session,
                                                               platform::WindowHandle window);

// The header texts right of the sidebar, one a line.
std::string gpt_context(const DesktopDriver& driver, platform::WindowHandle window, const std::vector<GptNode>& nodes);

// {"window", "context", "nodes"} of the app's window, read under the GPT
// window lock of `hands`.
Result<nlohmann::json> gpt_snapshot(const DesktopDriver& driver, WindowHands& hands);

// The same without the lock, for callers that hold it.
Result<nlohmann::json> read_gpt_screen(const DesktopDriver& driver);

}  // namespace orvel::desktop
