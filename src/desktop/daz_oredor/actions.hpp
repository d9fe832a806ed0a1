#pragma once
// DAZ Oredor's actions on one node of the phone's last snapshot: press a
// button, type or send a message in the message box, scroll a list. Each
// first checks that the screen is still the one the phone saw. Blocking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "desktop/daz_oredor/screen.hpp"

namespace orvel::desktop {

inline constexpr std::string_view k_gpt_window_changed = "The GPT window changed. Refresh and try again.";
inline constexpr std::string_view k_gpt_missing_control = "Missing control";
inline constexpr std::string_view k_gpt_screen_changed = "The screen changed. Refresh and try again.";
inline constexpr std::string_view k_gpt_not_visible = "That control is no longer visible.";
inline constexpr std::string_view k_gpt_disabled = "That control is disabled.";
inline constexpr std::string_view k_gpt_unsupported = "Unsupported GPT control action.";
inline constexpr std::string_view k_gpt_missing_message = "Missing message";
inline constexpr std::string_view k_gpt_message_size = "Enter a message under 100,000 bytes.";
inline constexpr std::string_view k_gpt_draft_waiting = "There is already a draft on your PC. Send or clear it there first.";
inline constexpr std::string_view k_gpt_not_forward = "Unlock Windows and bring ChatGPT Desktop forward.";
inline constexpr std::string_view k_gpt_no_focus = "Couldn't focus the GPT message box.";
inline constexpr std::string_view k_gpt_draft_unverified = "Couldn't verify the draft. Check the PC before sending again.";

inline constexpr std::size_t k_gpt_message_limit = 100'000;
// How much of a sent message must be seen in the box before Enter.
inline constexpr std::size_t k_gpt_checked_chars = 24;
inline constexpr std::int64_t k_gpt_focus_wait_ms = 100;
inline constexpr std::int64_t k_gpt_paste_wait_ms = 350;
inline constexpr std::int64_t k_gpt_restore_wait_ms = 200;

// The first element whose runtime id text is `id`, with its index.
std::optional<std::pair<platform::ElementRef, std::size_t>> find_element_by_id(
    const std::vector<platform::ElementRef>& elements, std::string_view id);

// Brings the window forward; `k_gpt_not_forward` when it didn't come.
Result<void> focus_gpt_window(const DesktopDriver& driver, platform::WindowHandle window);

// Carries out the body's action ({"window", "id", "role", "text", "action",
// "input"}) under the GPT window lock of `hands`; {"ok": true}.
Result<nlohmann::json> gpt_action(const DesktopDriver& driver, WindowHands& hands, nlohmann::json body);

// The same without the lock, for callers that hold it.
Result<nlohmann::json> act_on_gpt_screen(const DesktopDriver& driver, const nlohmann::json& body);

}  // namespace orvel::desktop
