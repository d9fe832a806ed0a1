/*
 * Drives the Claude Desktop window through its listed buttons and texts and through simulated
 * keys. Each request first gets the window and ends with that error if it can't; only a new chat
 * asks for Claude Desktop to be started. The requests that act log their success after the last
 * step has gone through, while those that read walk the element listing and log nothing. A usage
 * figure outlives its call in the UsageMemory passed in, so a later call can still show it when
 * the panel can't be read.
 */
#include "desktop/claude_desktop/controls.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "core/text.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

using platform::Key;

constexpr std::int64_t k_new_chat_focus_ms = 500;
constexpr std::int64_t k_new_chat_open_ms = 1500;
constexpr std::int64_t k_click_wait_ms = 300;
constexpr std::int64_t k_new_chat_paste_ms = 600;
constexpr std::int64_t k_stop_focus_ms = 400;
constexpr std::int64_t k_stop_chat_ms = 800;
constexpr std::int64_t k_choice_chat_ms = 500;
// A question needs at least 9 characters, so short labels above the buttons don't pass for one.
constexpr std::size_t k_question_min_chars = 9;
constexpr std::int32_t k_question_reach = 400;
constexpr std::size_t k_question_chars = 300;
// 12 rounds of 250 ms give the panel about 3 seconds to show its heading, plus the time the
// readings take.
constexpr int k_usage_rounds = 12;
constexpr std::int64_t k_usage_round_ms = 250;
constexpr std::size_t k_usage_lookahead = 4;

// Control+V, a pause for Claude Desktop to take the text, Enter.
Result<void> paste_pause_and_send(const DesktopDriver& driver) {
    auto step = driver.desktop.input->key_down(Key::control);
    if (step) step = click_key(driver, Key::letter_v);
    if (step) step = driver.desktop.input->key_up(Key::control);
    if (!step) return step;
    driver.sleep_ms(k_new_chat_paste_ms);
    return click_key(driver, Key::enter);
}

bool is_choice_label(std::string_view name) {
    std::string folded = folded_name(name);
    return std::find(k_claude_choice_labels.begin(), k_claude_choice_labels.end(), folded) !=
           k_claude_choice_labels.end();
}

// None when the position can't be read or the rectangle has no width or height, as with left 200
// and right 200; the callers skip such an element.
std::optional<platform::ScreenRect> drawn_rect(const ClaudeElement& e) {
    auto rect = e.element->bounding_rect();
    if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) return std::nullopt;
    return *rect;
}

// Names stay unfolded and in listing order. Only neighbours are merged: Allow, Allow, Deny gives
// two choices, but Allow, Deny, Allow gives three.
std::vector<std::string> visible_choices(const std::vector<ClaudeElement>& elements) {
    std::vector<std::string> choices;
    for (const auto& e : elements) {
        if (e.control_type != control::k_button || trim(e.name).empty() || !is_choice_label(e.name)) continue;
        if (!drawn_rect(e)) continue;
        // The same button listed twice in a row is one choice.
        if (!choices.empty() && choices.back() == e.name) continue;
        choices.push_back(e.name);
    }
    return choices;
}

// The text just above the choice buttons: the lowest text of some length
// less than `k_question_reach` pixels above the highest of them.
std::string question_above(const std::vector<ClaudeElement>& elements, const std::vector<std::string>& choices) {
    std::vector<std::string> folded_choices;
    for (const auto& c : choices) folded_choices.push_back(folded_name(c));
    // Stands until a choice button is met; without one, the gaps are far beyond the reach and no
    // question is found. 64 bits keep the subtraction below from overflowing when a text has a
    // negative position.
    std::int64_t top_limit = INT_MAX;
    struct Candidate {
        std::int32_t top;
        std::string text;
    };
    // Texts are gathered first and measured afterwards, because the listing may name them before
    // the buttons whose top edge they are measured against.
    std::vector<Candidate> candidates;
    for (const auto& e : elements) {
        auto rect = drawn_rect(e);
        if (!rect) continue;
        std::string trimmed = trim(e.name);
        if (e.control_type == control::k_text && char_count(trimmed) >= k_question_min_chars)
            candidates.push_back({rect->top, std::move(trimmed)});
        bool is_choice = std::find(folded_choices.begin(), folded_choices.end(), folded_name(e.name)) !=
                         folded_choices.end();
        if (e.control_type == control::k_button && is_choice) top_limit = std::min<std::int64_t>(top_limit, rect->top);
    }
    const Candidate* best = nullptr;
    for (const auto& c : candidates) {
        // With the highest button at 600, a text at 420 has a gap of 180 and qualifies, one at 200
        // has 400 and doesn't, and one at 600 is level with the button and is left out. At equal
        // height the later one listed wins.
        std::int64_t gap = top_limit - c.top;
        if (gap <= 0 || gap >= k_question_reach) continue;
        if (!best || c.top >= best->top) best = &c;
    }
    return best ? shorten(best->text, k_question_chars) : std::string();
}

// The element is returned whole: its name becomes the label, and its handle both opens and closes
// the panel.
std::optional<ClaudeElement> usage_button(const DesktopDriver& driver, platform::WindowHandle window) {
    auto elements = claude_elements(driver, window);
    if (!elements) return std::nullopt;
    for (auto& e : *elements)
        if (e.control_type == control::k_button && e.name.starts_with("Usage:")) return std::move(e);
    return std::nullopt;
}

// Takes the texts of the whole window, not the panel alone, in listing order, which session_figure
// relies on. A window that can't be read gives an empty list, so read_usage_panel just tries
// another round.
std::vector<std::string> panel_texts(const DesktopDriver& driver, platform::WindowHandle window) {
    std::vector<std::string> texts;
    auto elements = claude_elements(driver, window);
    if (!elements) return texts;
    for (const auto& e : *elements) {
        if (e.control_type != control::k_text) continue;
        std::string trimmed = trim(e.name);
        if (!trimmed.empty()) texts.push_back(std::move(trimmed));
    }
    return texts;
}

// The whole text must match, so a sentence that merely mentions the session limit isn't taken for
// the heading.
bool is_session_heading(const std::string& text) {
    std::string lower = folded_name(text);
    return lower == "session limit" || lower == "current session";
}

// "Session: 45%, Resets 5 pm" from the panel's texts; none without a percentage.
std::optional<std::string> session_figure(const std::vector<std::string>& texts) {
    auto heading = std::find_if(texts.begin(), texts.end(), is_session_heading);
    if (heading == texts.end()) return std::nullopt;
    std::optional<std::string> percent, resets;
    // At most four texts after the heading are looked at, so a figure further down isn't taken for
    // the session's. The order of the two doesn't matter: "Current session", "Resets 5 pm", "45%"
    // gives "Session: 45%, Resets 5 pm".
    for (auto it = heading + 1; it != texts.end() && it - heading <= std::ptrdiff_t(k_usage_lookahead); ++it) {
        if (!percent && it->ends_with('%')) percent = *it;
        if (!resets && it->size() >= 6 && it->starts_with("Resets")) resets = *it;
    }
    if (!percent) return std::nullopt;
    return resets ? fmt::format("Session: {}, {}", *percent, *resets) : fmt::format("Session: {}", *percent);
}

// Opens the usage panel and reads it; closes it again.
std::optional<std::string> read_usage_panel(const DesktopDriver& driver, platform::WindowHandle window) {
    auto button = usage_button(driver, window);
    if (!button || !invoke_element(button->element)) return std::nullopt;
    std::vector<std::string> texts;
    for (int round = 0; round < k_usage_rounds; ++round) {
        driver.sleep_ms(k_usage_round_ms);
        texts = panel_texts(driver, window);
        // The heading ends the wait even if no percentage follows it; the result is then none and
        // the caller turns to the remembered figure. Invoking the same button again closes the
        // panel.
        if (std::any_of(texts.begin(), texts.end(), is_session_heading)) {
            (void)invoke_element(button->element);
            return session_figure(texts);
        }
    }
    (void)invoke_element(button->element);
    if (texts.empty()) return std::nullopt;
    return session_figure(texts);
}

// Puts the age right behind the percentage: "Session: 45%, Resets 5 pm" stored 150,000 ms ago
// reads "Session: 45% (2 min ago), Resets 5 pm" after the label, as the division drops part
// minutes. A figure without a comma gets its age at the end.
std::string remembered_usage(const std::string& label, const UsageMemory& memory, std::int64_t now_ms) {
    auto last = memory.last();
    if (!last) return label;
    std::int64_t minutes = (now_ms - last->at) / 60'000;
    auto comma = last->text.find(", ");
    std::string head = last->text.substr(0, comma);
    std::string tail = comma == std::string::npos ? "" : ", " + last->text.substr(comma + 2);
    return fmt::format("{}, {} ({} min ago){}", label, head, minutes, tail);
}

}  // namespace

Result<void> start_claude_chat(const DesktopDriver& driver, const SettingsStore& settings, ActivityLog& log,
                               std::string text) {
    auto window = ensure_claude_window(driver, StartClaude::yes);
    if (!window) return tl::unexpected(window.error());
    bring_forward(driver, *window, k_new_chat_focus_ms);
    control_click(driver, Key::letter_n);
    driver.sleep_ms(k_new_chat_open_ms);
    // Worked out only after the new chat has had time to open, since its message box may sit
    // elsewhere than in the chat shown before.
    auto point = typing_point(driver, *window, settings.snapshot().claude_click_from_bottom);
    if (!point) return tl::unexpected(point.error());
    click_at(driver, point->x, point->y);
    driver.sleep_ms(k_click_wait_ms);
    auto typed = typing_outcome(type_via_clipboard(driver, text, paste_pause_and_send),
                                "couldn't type into Claude Desktop: {}");
    if (!typed) return typed;
    log.info("Started a new Claude Desktop chat from the phone");
    return {};
}

Result<void> stop_claude(const DesktopDriver& driver, WindowHands& hands, ActivityLog& log, std::string chat) {
    auto held = hands.hold_claude_desktop();
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    bring_forward(driver, *window, k_stop_focus_ms);
    if (!trim(chat).empty()) {
        // A chat that can't be clicked ends the call, because going on would stop the answer of
        // whichever chat is on screen.
        auto clicked = click_sidebar_chat(driver, *window, chat);
        if (!clicked) return clicked;
        driver.sleep_ms(k_stop_chat_ms);
    }
    for (auto label : k_stop_labels) {
        if (!press_claude_button(driver, *window, label)) continue;
        log.info(fmt::format("Stopped Claude in \u201c{}\u201d from the phone", chat));
        return {};
    }
    // No stop button could be pressed. The key goes to whatever has the focus, which is why the
    // window was brought forward first.
    auto escaped = click_key(driver, Key::escape);
    if (!escaped) return tl::unexpected(fmt::format("couldn't press Escape: {}", escaped.error()));
    log.info(fmt::format("Stopped Claude in \u201c{}\u201d from the phone (Escape)", chat));
    return {};
}

Result<void> press_claude_choice(const DesktopDriver& driver, ActivityLog& log, std::string chat, std::string choice) {
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    if (!trim(chat).empty()) {
        // A chat the sidebar can't show leaves the question in the chat on screen.
        if (click_sidebar_chat(driver, *window, chat)) driver.sleep_ms(k_choice_chat_ms);
    }
    auto pressed = press_claude_button(driver, *window, choice);
    if (!pressed) return pressed;
    log.info(fmt::format("Pressed \u201c{}\u201d in Claude Desktop from the phone", choice));
    return {};
}

Result<ClaudeAsking> claude_asking(const DesktopDriver& driver) {
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    auto elements = claude_elements(driver, *window);
    if (!elements) return tl::unexpected(elements.error());
    ClaudeAsking asking;
    asking.choices = visible_choices(*elements);
    // A lone "Allow" is more likely a setting than a question.
    if (asking.choices.size() < 2) return ClaudeAsking{};
    // The question is looked for in a second listing, using the choices of the first. If the
    // buttons have gone in between, the question comes back empty beside those choices.
    auto again = claude_elements(driver, *window);
    if (!again) return tl::unexpected(again.error());
    asking.question = question_above(*again, asking.choices);
    return asking;
}

// Only a missing window or usage button is an error; an unreadable panel falls back on memory.
// Storing and ageing both use the steady clock, so changing the PC's time doesn't distort the
// minutes.
Result<std::string> claude_usage_label(const DesktopDriver& driver, UsageMemory& memory) {
    auto window = ensure_claude_window(driver, StartClaude::no);
    if (!window) return tl::unexpected(window.error());
    auto button = usage_button(driver, *window);
    if (!button) return tl::unexpected(std::string(k_usage_not_shown));
    if (auto figure = read_usage_panel(driver, *window)) {
        memory.store(*figure, driver.clock->steady_ms());
        return fmt::format("{}, {}", button->name, *figure);
    }
    return remembered_usage(button->name, memory, driver.clock->steady_ms());
}

}  // namespace orvel::desktop
