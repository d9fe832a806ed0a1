/*
 * Finds windows and controls through the driver's platform interfaces and works them by
 * accessibility calls or by simulated mouse and keys. press_named_control joins most of the parts:
 * it lists the window's elements, matches one by type and folded name, invokes it, and clicks its
 * centre if that fails. The keyboard helpers build short KeyStep lists that run_keys plays in
 * order. They take no window, so the caller has to bring the right one to the front first, as
 * focus_window does.
 */
#include "desktop/automation.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/unicode.hpp"

namespace orvel::desktop {
namespace {

using platform::Key;

// Time for a scroll to finish before the element's rectangle is read.
constexpr std::int64_t k_scroll_into_view_ms = 300;
// Time between moving the pointer and pressing, so the target can notice the pointer first.
constexpr std::int64_t k_click_settle_ms = 80;

// Takes either kind of slash: "C:\Apps/tool.exe" gives "tool.exe". A path without one comes back
// whole.
std::string file_name_of(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// One step of a key sequence: a key pressed, released, clicked, or a wait.
struct KeyStep {
    enum class Kind { down, up, click, wait } kind;
    Key key = Key::alt;
    std::int64_t ms = 0;
};

Result<void> run_keys(const DesktopDriver& driver, const std::vector<KeyStep>& steps) {
    auto& input = *driver.desktop.input;
    for (const auto& step : steps) {
        // Starts out as success, and a wait leaves it so, since sleeping reports nothing.
        Result<void> done;
        switch (step.kind) {
            case KeyStep::Kind::down: done = input.key_down(step.key); break;
            case KeyStep::Kind::up: done = input.key_up(step.key); break;
            case KeyStep::Kind::click:
                done = input.key_down(step.key);
                if (done) done = input.key_up(step.key);
                break;
            case KeyStep::Kind::wait: driver.sleep_ms(step.ms); break;
        }
        if (!done) return done;
    }
    return {};
}

KeyStep down(Key key) { return {KeyStep::Kind::down, key}; }
KeyStep up(Key key) { return {KeyStep::Kind::up, key}; }
KeyStep click(Key key) { return {KeyStep::Kind::click, key}; }
// Key::alt only fills the field; run_keys doesn't read the key of a wait.
KeyStep wait(std::int64_t ms) { return {KeyStep::Kind::wait, Key::alt, ms}; }

}  // namespace

// Fails only when the session, the root or the list of descendants can't be had. A single element
// that can't be fetched is left out, and one whose name or type can't be read stays in with an
// empty name or type 0.
Result<std::vector<WindowElement>> window_elements(const DesktopDriver& driver, platform::WindowHandle window) {
    auto session = driver.desktop.automation->open_session();
    if (!session) return tl::unexpected(fmt::format("accessibility: {}", session.error()));
    auto root = (*session)->element_from_window(window);
    if (!root) return tl::unexpected(root.error());
    auto all = (*session)->descendants(*root);
    if (!all) return tl::unexpected(all.error());
    std::vector<WindowElement> out;
    out.reserve(all->size());
    for (auto& fetched : *all) {
        if (!fetched) continue;
        WindowElement e;
        e.element = *fetched;
        e.name = e.element->name().value_or(std::string());
        e.control_type = e.element->control_type().value_or(0);
        out.push_back(std::move(e));
    }
    return out;
}

// Compares file names without regard to ASCII case and skips hidden or untitled windows. A window
// whose process, path or rectangle can't be read is passed over rather than ending the search.
std::optional<platform::WindowHandle> largest_window_of(const DesktopDriver& driver, std::string_view image_name) {
    auto& windows = *driver.desktop.windows;
    std::optional<platform::WindowHandle> best;
    std::int64_t best_area = 0;
    const std::string wanted = to_lower_ascii(image_name);
    for (auto window : windows.top_level_windows()) {
        if (!windows.is_visible(window) || windows.title_length(window) < 1) continue;
        auto pid = windows.process_id(window);
        if (!pid) continue;
        auto path = windows.process_image_path(*pid);
        if (!path || to_lower_ascii(file_name_of(*path)) != wanted) continue;
        auto rect = windows.window_rect(window);
        if (!rect) continue;
        // Widened before the arithmetic, because 32 bits could overflow: 70,000 by 70,000 is 4.9
        // billion.
        std::int64_t area = (std::int64_t(rect->right) - rect->left) * (std::int64_t(rect->bottom) - rect->top);
        // ">=": among equal areas the later window wins.
        if (!best || area >= best_area) {
            best = window;
            best_area = area;
        }
    }
    return best;
}

// The sums are made in 64 bits, so large coordinates can't overflow before the halving. Halves are
// cut towards zero: left 100 and right 301 give 200, left -5 and right 2 give -1.
ScreenPoint center_of(const platform::ScreenRect& rect) {
    return {std::int32_t((std::int64_t(rect.left) + rect.right) / 2),
            std::int32_t((std::int64_t(rect.top) + rect.bottom) / 2)};
}

Result<ScreenPoint> element_center(const DesktopDriver& driver, const platform::ElementRef& element) {
    // A failed scroll still leaves the element where it was, so only a
    // missing pattern skips the settle wait.
    auto scrolled = element->scroll_into_view();
    if (scrolled || scrolled.error().kind == platform::PatternFailure::failed) driver.sleep_ms(k_scroll_into_view_ms);
    // Read after the scroll and its pause; an earlier rectangle would give the place the element
    // had before.
    auto rect = element->bounding_rect();
    if (!rect) return tl::unexpected(rect.error());
    // An empty or inverted rectangle has no point to click, so it counts as not visible.
    if (rect->left < rect->right && rect->top < rect->bottom) return center_of(*rect);
    return tl::unexpected(std::string(k_not_visible));
}

// Folds every kind of failure into false, which sends press_named_control on to the mouse click.
bool invoke_element(const platform::ElementRef& element) { return element->invoke().has_value(); }

Result<void> press_named_control(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name,
                                 const std::vector<std::int32_t>& types, const PressTexts& texts) {
    // Both sides are folded, so a control named " Send " matches "send".
    const std::string target = folded_name(name);
    auto elements = window_elements(driver, window);
    if (!elements) return tl::unexpected(elements.error());
    auto found = std::find_if(elements->begin(), elements->end(), [&](const WindowElement& e) {
        return std::find(types.begin(), types.end(), e.control_type) != types.end() && folded_name(e.name) == target;
    });
    // The texts are format strings known only at run time, so fmt can't check them when compiling.
    // This one gets the name as asked for; off_screen gets the control's own name.
    if (found == elements->end()) return tl::unexpected(fmt::format(fmt::runtime(texts.missing), name));
    // Only the first match is tried: a second control of the same name is
    // more likely another chat's than a better target.
    if (invoke_element(found->element)) return {};
    auto center = element_center(driver, found->element);
    if (!center) {
        // Without an off_screen text the caller gets element_center's own error.
        if (texts.off_screen.empty()) return tl::unexpected(center.error());
        return tl::unexpected(fmt::format(fmt::runtime(texts.off_screen), found->name));
    }
    // click_at reports nothing, so success on this path means that the click was tried, not that
    // the control reacted.
    click_at(driver, center->x, center->y);
    return {};
}

std::optional<platform::ScreenRect> window_rect(const DesktopDriver& driver, platform::WindowHandle window) {
    auto rect = driver.desktop.windows->window_rect(window);
    if (!rect) return std::nullopt;
    return *rect;
}

void focus_window(const DesktopDriver& driver, platform::WindowHandle window) {
    auto& windows = *driver.desktop.windows;
    // Restored first, since bringing a minimised window to the front needn't open it.
    if (windows.is_minimised(window)) (void)windows.restore(window);
    (void)windows.bring_to_front(window);
}

void click_at(const DesktopDriver& driver, std::int32_t x, std::int32_t y) {
    (void)driver.desktop.input->move_cursor(x, y);
    driver.sleep_ms(k_click_settle_ms);
    (void)driver.desktop.input->left_click();
}

// The wheel call takes no position, so the pointer is moved first. The sign of `notches` carries
// through: -3 sends minus three times k_wheel_delta.
void wheel_at(const DesktopDriver& driver, std::int32_t x, std::int32_t y, std::int32_t notches) {
    (void)driver.desktop.input->move_cursor(x, y);
    (void)driver.desktop.input->wheel(notches * platform::k_wheel_delta);
}

Result<void> tap_alt(const DesktopDriver& driver) { return run_keys(driver, {click(Key::alt)}); }

Result<void> paste_and_send(const DesktopDriver& driver) {
    // Control is released before Enter, which would otherwise arrive as Control+Enter. The 500 ms
    // let the paste land, so that Enter doesn't send the field without it.
    return run_keys(driver, {down(Key::control), click(Key::letter_v), up(Key::control), wait(500), click(Key::enter)});
}

// Selecting all first makes the paste replace what the field held, where paste_and_send inserts at
// the cursor. One press of Control spans both letters.
Result<void> select_paste_and_send(const DesktopDriver& driver) {
    return run_keys(driver, {down(Key::control), click(Key::letter_a), click(Key::letter_v), up(Key::control),
                             wait(300), click(Key::enter)});
}

std::string folded_name(std::string_view name) { return platform::lower_unicode(trim(name)); }

}  // namespace orvel::desktop
