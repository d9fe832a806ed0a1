/*
 * Lists the chats in Claude Desktop's sidebar and renames one by working the app's own menu.
 * `rename_chat_for_phone` calls `rename_claude_chat` up to twice; that takes the Claude lock and
 * runs `rename_in_window`, which clicks the chat, opens its menu, presses "Rename" and types.
 * Success is judged by what the sidebar shows afterwards, and fixed waits between the steps give
 * the window time to follow.
 */
#include "desktop/claude_desktop/sidebar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "core/text.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

constexpr std::int64_t k_second_reading_ms = 1500;
constexpr std::int64_t k_sidebar_focus_wait_ms = 400;
constexpr std::int64_t k_chat_click_wait_ms = 1000;
// Ten tries with 400 ms before each give the menu about 4 seconds to show.
constexpr int k_rename_item_tries = 10;
constexpr std::int64_t k_rename_item_wait_ms = 400;
constexpr std::int64_t k_before_typing_ms = 600;
// Sixteen checks 500 ms apart wait at least 8 seconds for the new name before giving up.
constexpr int k_name_checks = 16;
constexpr std::int64_t k_name_check_wait_ms = 500;
constexpr std::int64_t k_between_attempts_ms = 1500;

// A sidebar that can't be read counts as not showing the title. Titles are compared exactly, so
// callers pass the trimmed name.
bool sidebar_shows(const DesktopDriver& driver, platform::WindowHandle window, const std::string& title) {
    auto entries = sidebar_entries(driver, window);
    return entries && std::any_of(entries->begin(), entries->end(),
                                  [&](const ClaudeSidebarEntry& e) { return e.title == title; });
}

// The menu may take a moment to show after its button is pressed.
Result<void> press_rename_item(const DesktopDriver& driver, platform::WindowHandle window) {
    Result<void> pressed;
    for (int attempt = 0; attempt < k_rename_item_tries; ++attempt) {
        driver.sleep_ms(k_rename_item_wait_ms);
        pressed = press_claude_control(driver, window, "Rename");
        if (pressed) return pressed;
    }
    (void)click_key(driver, platform::Key::escape);
    // The error of the last try is the answer, whatever came of the Escape key.
    return pressed;
}

// The caller holds the Claude lock. Each step returns at once when it fails, so the name is typed
// only after "Rename" was pressed and can't land in some other field because an earlier step went
// wrong.
Result<void> rename_in_window(const DesktopDriver& driver, const std::string& chat, const std::string& name) {
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    bring_forward(driver, *window, k_sidebar_focus_wait_ms);
    auto clicked = click_sidebar_chat(driver, *window, chat);
    if (!clicked) return clicked;
    driver.sleep_ms(k_chat_click_wait_ms);
    // The button's name is the `k_more_options` prefix followed by the chat's title, the same form
    // the sidebar's titles are read from.
    auto menu = press_claude_control(driver, *window, fmt::format("{}{}", k_more_options, chat));
    if (!menu) return menu;
    auto item = press_rename_item(driver, *window);
    if (!item) return item;
    driver.sleep_ms(k_before_typing_ms);
    auto typed = typing_outcome(type_via_clipboard(driver, name, select_paste_and_send), "couldn't type the new name: {}");
    if (!typed) return typed;
    for (int check = 0; check < k_name_checks; ++check) {
        driver.sleep_ms(k_name_check_wait_ms);
        if (sidebar_shows(driver, *window, name)) return {};
    }
    return tl::unexpected(std::string(k_name_not_taken));
}

}  // namespace

Result<std::vector<SidebarChat>> claude_chat_list(const DesktopDriver& driver) {
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    auto entries = sidebar_entries(driver, *window);
    if (!entries) return tl::unexpected(entries.error());
    // Only an empty reading earns a second look; a failed one is returned at once.
    if (entries->empty()) {
        // Right after a start the sidebar may not be drawn yet.
        driver.sleep_ms(k_second_reading_ms);
        entries = sidebar_entries(driver, *window);
        if (!entries) return tl::unexpected(entries.error());
        if (entries->empty()) return tl::unexpected(std::string(k_no_chat_list));
    }
    std::vector<SidebarChat> chats;
    for (auto& e : *entries) chats.push_back({std::move(e.title), std::move(e.status)});
    return chats;
}

Result<void> rename_claude_chat(const DesktopDriver& driver, WindowHands& hands, std::string chat,
                               std::string new_name) {
    std::string name = trim(new_name);
    // Refused before the lock is taken or the window is touched.
    if (name.empty()) return tl::unexpected(std::string("give it a name"));
    // Held in a named variable so that it lasts through the typing and the name checks; an unnamed
    // result would be destroyed at the end of this line.
    auto held = hands.hold_claude_desktop();
    return rename_in_window(driver, chat, name);
}

Result<void> rename_chat_for_phone(const DesktopDriver& driver, WindowHands& hands, ActivityLog& log, std::string chat,
                                  std::string new_name) {
    const std::string name = trim(new_name);
    // Each attempt takes and releases the lock itself, so the pause and the extra look between
    // them run without it.
    auto first = rename_claude_chat(driver, hands, chat, new_name);
    if (!first) {
        // The name may have taken after the checks ran out: look once more
        // before renaming a second time.
        driver.sleep_ms(k_between_attempts_ms);
        auto window = ensure_claude_window(driver, StartClaude::no);
        // Without a window the look can't tell anything, so the second attempt runs and its error
        // explains what is wrong. For a new name " Trip " the sidebar is searched for "Trip".
        if (!window || !sidebar_shows(driver, *window, name)) {
            auto second = rename_claude_chat(driver, hands, chat, new_name);
            if (!second) return second;
        }
    }
    log.info(fmt::format("Renamed \u201c{}\u201d to \u201c{}\u201d in Claude Desktop from the phone", chat, name));
    return {};
}

}  // namespace orvel::desktop
