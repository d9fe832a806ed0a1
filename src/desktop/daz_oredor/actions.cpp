#include "desktop/daz_oredor/actions.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/window_hands.hpp"

namespace orvel::desktop {
namespace {

using platform::Key;
using platform::PatternFailure;

// A key of the body; nothing when it is missing or the body is no object.
const nlohmann::json* body_field(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

std::string body_text_field(const nlohmann::json& body, const char* key) {
    const auto* value = body_field(body, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

Result<void> as_result(const platform::PatternResult<void>& done) {
    if (!done) return tl::unexpected(done.error().text);
    return {};
}

// Invoke, else select, else toggle: the first pattern the control has is
// used and its failure is final, since a control that refused once would
// only be pressed twice by a fallback. One without any is clicked.
Result<void> press(const DesktopDriver& driver, platform::WindowHandle window, const platform::ElementRef& element) {
    auto invoked = element->invoke();
    if (invoked || invoked.error().kind == PatternFailure::failed) return as_result(invoked);
    auto selected = element->select();
    if (selected || selected.error().kind == PatternFailure::failed) return as_result(selected);
    auto toggled = element->toggle();
    if (toggled || toggled.error().kind == PatternFailure::failed) return as_result(toggled);
    auto focused = focus_gpt_window(driver, window);
    if (!focused) return focused;
    auto rect = element->bounding_rect();
    if (!rect) return tl::unexpected(rect.error());
    auto center = center_of(*rect);
    click_at(driver, center.x, center.y);
    return {};
}

Result<void> key_click(const DesktopDriver& driver, Key key) {
    auto down = driver.desktop.input->key_down(key);
    if (!down) return down;
    return driver.desktop.input->key_up(key);
}

Result<void> paste_into_gpt(const DesktopDriver& driver, const platform::ElementRef& box, bool send,
                            const std::string& message) {
    auto& input = *driver.desktop.input;
    auto pressed = input.key_down(Key::control);
    if (!pressed) return pressed;
    auto pasted = key_click(driver, Key::letter_v);
    // Control goes up even after a failed "v", or it would stay held.
    auto released = input.key_up(Key::control);
    if (!pasted) return pasted;
    if (!released) return released;
    driver.sleep_ms(k_gpt_paste_wait_ms);
    if (!send) return {};
    // A lost or mangled paste must not be sent: the start of the message has
    // to be in the box before Enter.
    std::string start = take_chars(trim(message), k_gpt_checked_chars);
    if (element_value(box).find(start) == std::string::npos)
        return tl::unexpected(std::string(k_gpt_draft_unverified));
    return key_click(driver, Key::enter);
}

Result<void> type_message(const DesktopDriver& driver, platform::AutomationSession& session,
                          platform::WindowHandle window, const platform::ElementRef& box, const nlohmann::json& body,
                          bool send) {
    const auto* input = body_field(body, "input");
    if (!input || !input->is_string()) return tl::unexpected(std::string(k_gpt_missing_message));
    const std::string message = input->get<std::string>();
    if (trim(message).empty() || message.size() > k_gpt_message_limit)
        return tl::unexpected(std::string(k_gpt_message_size));
    if (!trim(element_value(box)).empty()) return tl::unexpected(std::string(k_gpt_draft_waiting));
    auto forward = focus_gpt_window(driver, window);
    if (!forward) return forward;

    auto focus = box->set_focus();
    if (!focus) return tl::unexpected(focus.error().text);
    driver.sleep_ms(k_gpt_focus_wait_ms);
    auto focused = session.focused_element();
    if (!focused) return tl::unexpected(focused.error());
    auto same = session.same_element(*focused, box);
    if (!same || !*same) return tl::unexpected(std::string(k_gpt_no_focus));

    auto earlier = read_clipboard_text(driver);
    auto placed = set_clipboard_text(driver, message);
    if (!placed) return placed;
    auto typed = paste_into_gpt(driver, box, send, message);
    // The app reads the clipboard as the keys arrive; give it time before the
    // person's own text goes back.
    driver.sleep_ms(k_gpt_restore_wait_ms);
    if (earlier) (void)set_clipboard_text(driver, *earlier);
    return typed;
}

Result<void> scroll(const platform::ElementRef& element, platform::PageStep step) {
    return as_result(element->scroll_page(step));
}

Result<void> dispatch(const DesktopDriver& driver, platform::AutomationSession& session,
                      platform::WindowHandle window, const platform::ElementRef& element, const std::string& role,
                      const nlohmann::json& body) {
    const std::string action = body_text_field(body, "action");
    if (action == "click" && role == "button") return press(driver, window, element);
    if ((action == "type" || action == "send") && role == "edit")
        return type_message(driver, session, window, element, body, action == "send");
    if (action == "up" && role == "scroll") return scroll(element, platform::PageStep::up);
    if (action == "down" && role == "scroll") return scroll(element, platform::PageStep::down);
    return tl::unexpected(std::string(k_gpt_unsupported));
}

}  // namespace

std::optional<std::pair<platform::ElementRef, std::size_t>> find_element_by_id(
    const std::vector<platform::ElementRef>& elements, std::string_view id) {
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (runtime_id_text(elements[i]) == id) return std::make_pair(elements[i], i);
    return std::nullopt;
}

Result<void> focus_gpt_window(const DesktopDriver& driver, platform::WindowHandle window) {
    // Alt first: the system lets a program bring a window forward only right
    // after keyboard input.
    (void)tap_alt(driver);
    focus_window(driver, window);
    driver.sleep_ms(k_gpt_focus_wait_ms);
    if (driver.desktop.windows->foreground() != window) return tl::unexpected(std::string(k_gpt_not_forward));
    return {};
}

Result<nlohmann::json> act_on_gpt_screen(const DesktopDriver& driver, const nlohmann::json& body) {
    auto session = driver.desktop.automation->open_session();
    if (!session) return tl::unexpected(session.error());
    auto window = find_gpt_window(driver);
    if (!window) return tl::unexpected(window.error());
    const auto* seen_window = body_field(body, "window");
    if (!seen_window || !seen_window->is_string() || *seen_window != window_text(*window))
        return tl::unexpected(std::string(k_gpt_window_changed));
    auto elements = collect_gpt_elements(driver, **session, *window);
    if (!elements) return tl::unexpected(elements.error());
    const auto* id = body_field(body, "id");
    if (!id || !id->is_string()) return tl::unexpected(std::string(k_gpt_missing_control));
    auto found = find_element_by_id(*elements, id->get<std::string>());
    if (!found) return tl::unexpected(std::string(k_gpt_screen_changed));
    auto node = gpt_node(found->first, std::int64_t(found->second));
    if (!node) return tl::unexpected(std::string(k_gpt_not_visible));
    // The phone acts on what it saw: a control that now has another role or
    // name is another control to the person, even with the same id.
    const auto now = to_json_value(*node);
    for (const char* key : {"role", "text"}) {
        const auto* seen = body_field(body, key);
        if (!seen || *seen != now[key]) return tl::unexpected(std::string(k_gpt_screen_changed));
    }
    if (!node->enabled) return tl::unexpected(std::string(k_gpt_disabled));
    auto done = dispatch(driver, **session, *window, found->first, node->role, body);
    if (!done) return tl::unexpected(done.error());
    return nlohmann::json{{"ok", true}};
}

Result<nlohmann::json> gpt_action(const DesktopDriver& driver, WindowHands& hands, nlohmann::json body) {
    // Released on every way out, a throw included: see gpt_snapshot.
    auto held = hands.hold_gpt_window();
    return act_on_gpt_screen(driver, body);
}

}  // namespace orvel::desktop
