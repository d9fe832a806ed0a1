/*
 * Reads Claude Desktop's window as a list of elements and finds chats, buttons, the prompt box and
 * the open chat's title in it. The sidebar's chats are worked out from button names: a "more
 * options" button gives a title, and another button with that title gives the status and the
 * element. `sidebar_entry_now` looks through such a reading once, and `find_sidebar_entry` repeats
 * it while scrolling the sidebar. The window is read anew for each look, so none relies on an
 * older list.
 */
#include "desktop/claude_desktop/toolkit.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace orvel::desktop {
namespace {

constexpr std::int64_t k_second_look_ms = 1200;
// 21 steps of 5 percent cover 0 to 100 with both ends: step 0 gives 0 and step 20 gives 100.
constexpr int k_scroll_steps = 21;
constexpr int k_scroll_step_percent = 5;
constexpr std::int64_t k_scroll_look_ms = 150;
constexpr std::int32_t k_wheel_x_offset = 120;
constexpr std::int32_t k_wheel_to_top = 40;
constexpr std::int64_t k_wheel_top_look_ms = 400;
// Up to 25 turns of -3 go 75 down in all, after the single turn of 40 that brings the list to its
// top.
constexpr int k_wheel_turns = 25;
constexpr std::int32_t k_wheel_turn = -3;
constexpr std::int64_t k_wheel_look_ms = 250;
constexpr std::string_view k_rename_suffix = ", rename session";

// `substr` stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether `name` is the chat's own button for `title`, and its status label.
std::optional<std::string> status_of(std::string_view name, std::string_view title) {
    // For the title "Fix login", the name "Running Fix login" gives "Running". The chat's menu
    // button ends with the title as well, so names starting with "More options" are turned away.
    if (name.size() <= title.size() || !ends_with(name, title) || starts_with(name, "More options")) return std::nullopt;
    auto before = name.substr(0, name.size() - title.size());
    // The title must begin at a word: "Report" ends with "port" but isn't a button for a chat
    // called "port". `before` is never empty here, as the name is longer than the title.
    if (before.back() != ' ') return std::nullopt;
    std::string prefix = trim(before);
    // A date ("Today, 3 pm") or a long phrase in front is part of another
    // control's name, not a status label.
    if (prefix.empty() || prefix.find(',') != std::string::npos) return std::nullopt;
    // Spaces plus one stands for the number of words: "Waiting for input" counts 3 and is taken as
    // a status, while four words or more are not.
    if (std::count(prefix.begin(), prefix.end(), ' ') + 1 >= 4) return std::nullopt;
    return prefix;
}

std::optional<ClaudeSidebarEntry> entry_for(const std::vector<const ClaudeElement*>& buttons, std::string title) {
    // All buttons are searched for one with a status before a bare title is accepted; otherwise a
    // bare button earlier in the list would hide the status.
    for (const auto* b : buttons)
        if (auto status = status_of(b->name, title)) return ClaudeSidebarEntry{std::move(title), *status, b->element};
    for (const auto* b : buttons)
        if (b->name == title) return ClaudeSidebarEntry{std::move(title), "", b->element};
    return std::nullopt;
}

std::string not_reached(std::string_view title) {
    return fmt::format("Bad connection \u2014 couldn't reach \u201c{}\u201d just now. Try again.", title);
}

// The sidebar's scroll area: the vertically scrollable control furthest left.
platform::ElementRef scroll_area(const std::vector<ClaudeElement>& elements) {
    platform::ElementRef best;
    std::int64_t best_left = 0;
    for (const auto& e : elements) {
        auto scrollable = e.element->vertically_scrollable();
        if (!scrollable || !*scrollable) continue;
        auto rect = e.element->bounding_rect();
        // A control without a rectangle ranks as furthest right, so it is chosen only when no
        // other scrollable control has a usable position.
        std::int64_t left = rect ? rect->left : INT_MAX;
        if (!best || left < best_left) {
            best = e.element;
            best_left = left;
        }
    }
    return best;
}

enum class ScrollOutcome { found, given_up, try_wheel };

// Scrolls the sidebar from top to bottom in steps, looking after each one.
ScrollOutcome scroll_pass(const DesktopDriver& driver, platform::WindowHandle window, std::string_view title,
                          std::optional<ClaudeSidebarEntry>& found) {
    bool scrolled = false;
    for (int step = 0; step < k_scroll_steps; ++step) {
        auto elements = claude_elements(driver, window);
        // A failed reading gives no area and ends the pass just as a failed scroll does.
        platform::ElementRef area = elements ? scroll_area(*elements) : nullptr;
        double percent = std::clamp(step * k_scroll_step_percent, 0, 100);
        bool set = area && area->set_scroll_percent(-1, percent).has_value();
        // Once the sidebar has moved, the wheel would only repeat what the
        // scroll pass did; before that, the wheel is the other way in.
        if (!set) return scrolled ? ScrollOutcome::given_up : ScrollOutcome::try_wheel;
        scrolled = true;
        found = sidebar_entry_now(driver, window, title, k_scroll_look_ms);
        if (found) return ScrollOutcome::found;
    }
    // The list was seen down to its bottom without the title, so the caller doesn't try the wheel.
    return ScrollOutcome::given_up;
}

}  // namespace

std::optional<platform::WindowHandle> find_claude_window(const DesktopDriver& driver) {
    return largest_window_of(driver, k_claude_image);
}

Result<std::vector<ClaudeElement>> claude_elements(const DesktopDriver& driver, platform::WindowHandle window) {
    return window_elements(driver, window);
}

std::vector<ClaudeSidebarEntry> sidebar_entries_of(const std::vector<ClaudeElement>& elements) {
    std::vector<const ClaudeElement*> buttons;
    for (const auto& e : elements)
        if (e.control_type == control::k_button) buttons.push_back(&e);
    std::vector<ClaudeSidebarEntry> out;
    for (const auto* b : buttons) {
        if (b->name.size() < k_more_options.size() || !starts_with(b->name, k_more_options)) continue;
        std::string title = b->name.substr(k_more_options.size());
        // Chats with the same title become one entry, since `entry_for` looks by title alone and
        // would return the same button for each.
        bool seen = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.title == title; });
        if (seen) continue;
        // A title whose own button isn't found is left out.
        if (auto entry = entry_for(buttons, std::move(title))) out.push_back(std::move(*entry));
    }
    return out;
}

Result<std::vector<ClaudeSidebarEntry>> sidebar_entries(const DesktopDriver& driver, platform::WindowHandle window) {
    auto elements = claude_elements(driver, window);
    if (!elements) return tl::unexpected(elements.error());
    return sidebar_entries_of(*elements);
}

std::optional<ClaudeSidebarEntry> sidebar_entry_now(const DesktopDriver& driver, platform::WindowHandle window,
                                                    std::string_view title, std::int64_t wait_ms) {
    // The wait comes before the reading, so that the list can settle after a scroll or click.
    if (wait_ms > 0) driver.sleep_ms(wait_ms);
    auto entries = sidebar_entries(driver, window);
    // A failed reading looks the same as a missing title, so the searches that call this go on to
    // their next step.
    if (!entries) return std::nullopt;
    for (auto& e : *entries)
        if (e.title == title) return std::move(e);
    return std::nullopt;
}

Result<ClaudeSidebarEntry> find_sidebar_entry(const DesktopDriver& driver, platform::WindowHandle window,
                                              std::string title) {
    // The sidebar may still be drawing right after a start or a click.
    if (auto now = sidebar_entry_now(driver, window, title, 0)) return std::move(*now);
    if (auto later = sidebar_entry_now(driver, window, title, k_second_look_ms)) return std::move(*later);

    // The sidebar is moved only after two plain looks have failed. The wheel comes last, and only
    // when the scroll pass couldn't move the list at all.
    std::optional<ClaudeSidebarEntry> found;
    switch (scroll_pass(driver, window, title, found)) {
        case ScrollOutcome::found: return std::move(*found);
        case ScrollOutcome::given_up: return tl::unexpected(not_reached(title));
        case ScrollOutcome::try_wheel: break;
    }

    auto rect = window_rect(driver, window);
    if (!rect) return tl::unexpected(std::string(k_window_not_found));
    // Aims inside the sidebar, near the window's left edge and halfway down. A window with left
    // 100, top 0 and bottom 900 gives the point 220, 450.
    std::int32_t x = rect->left + k_wheel_x_offset;
    // The sum is made in 64 bits, so two large coordinates can't overflow before the halving.
    std::int32_t y = std::int32_t((std::int64_t(rect->top) + rect->bottom) / 2);
    wheel_at(driver, x, y, k_wheel_to_top);
    // The top of the list is looked at before the first turn down, which could carry its first
    // chats out of view.
    if (auto top = sidebar_entry_now(driver, window, title, k_wheel_top_look_ms)) return std::move(*top);
    for (int turn = 0; turn < k_wheel_turns; ++turn) {
        wheel_at(driver, x, y, k_wheel_turn);
        if (auto seen = sidebar_entry_now(driver, window, title, k_wheel_look_ms)) return std::move(*seen);
    }
    return tl::unexpected(not_reached(title));
}

Result<void> press_claude_button(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name) {
    PressTexts texts{"Claude isn't offering \u201c{}\u201d right now", "\u201c{}\u201d isn't on screen"};
    return press_named_control(driver, window, name, {control::k_button}, texts);
}

Result<void> press_claude_control(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name) {
    PressTexts texts{"couldn't find \u201c{}\u201d in Claude Desktop", ""};
    // Menu and list items count here as well as buttons, because a chat's menu button and the
    // "Rename" item in the menu are both pressed through this function.
    return press_named_control(driver, window, name, {control::k_button, control::k_menu_item, control::k_list_item},
                               texts);
}

std::optional<ScreenPoint> prompt_box_center(const DesktopDriver& driver, platform::WindowHandle window) {
    auto elements = claude_elements(driver, window);
    if (!elements) return std::nullopt;
    // Both type and name must fit, so another control that carries the same words isn't taken for
    // the box.
    auto box = std::find_if(elements->begin(), elements->end(), [](const ClaudeElement& e) {
        return e.control_type == control::k_edit && e.name == k_prompt_box;
    });
    if (box == elements->end()) return std::nullopt;
    auto rect = box->element->bounding_rect();
    // The box may be drawn flat while the window settles; its width is enough to aim at.
    if (!rect || rect->right <= rect->left) return std::nullopt;
    return center_of(*rect);
}

std::optional<std::string> open_chat_title(const std::vector<ClaudeElement>& elements) {
    // The rename control is tried first: "Fix login, rename session" gives "Fix login".
    for (const auto& e : elements)
        if (ends_with(e.name, k_rename_suffix)) return e.name.substr(0, e.name.size() - k_rename_suffix.size());
    // Falls back on a document's name, where "Fix login - Claude Code" and "Fix login - Claude"
    // both give "Fix login".
    for (const auto& e : elements) {
        if (e.control_type != control::k_document) continue;
        for (std::string_view suffix : {std::string_view(" - Claude Code"), std::string_view(" - Claude")})
            if (ends_with(e.name, suffix)) return e.name.substr(0, e.name.size() - suffix.size());
    }
    return std::nullopt;
}

OpenChat open_chat_is(const DesktopDriver& driver, platform::WindowHandle window, std::string_view title) {
    auto elements = claude_elements(driver, window);
    // A window that can't be read, or that shows no title, is reported apart from `no`, so a
    // caller can tell a different chat from an unknown one.
    if (!elements) return OpenChat::cannot_tell;
    auto open = open_chat_title(*elements);
    if (!open) return OpenChat::cannot_tell;
    // White space at the ends is ignored on both sides; the rest, upper and lower case included,
    // must be equal.
    return trim(*open) == trim(title) ? OpenChat::yes : OpenChat::no;
}

}  // namespace orvel::desktop
