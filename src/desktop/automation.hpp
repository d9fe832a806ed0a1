#pragma once
// Driving another program's window the way a person would: its controls read
// through the accessibility tree, pressed, clicked at and scrolled with made-up
// mouse and keyboard input. Every call is blocking (run it on the blocking
// pool) and keeps nothing between calls: each one that reads the window
// lists its controls afresh. Which callers serialise their use of the desktop
// is up to them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/desktop.hpp"

namespace orvel::desktop {

// Control type ids of the accessibility tree.
namespace control {
inline constexpr std::int32_t k_button = 50000;
inline constexpr std::int32_t k_edit = 50004;
inline constexpr std::int32_t k_list_item = 50007;
inline constexpr std::int32_t k_menu_item = 50011;
inline constexpr std::int32_t k_text = 50020;
inline constexpr std::int32_t k_document = 50030;
}  // namespace control

inline constexpr std::string_view k_not_visible = "that chat isn't visible in Claude's sidebar";

// The desktop to drive and the clock its fixed waits go through; cheap to
// copy into a blocking job.
struct DesktopDriver {
    platform::Desktop desktop;
    std::shared_ptr<Clock> clock;

    void sleep_ms(std::int64_t ms) const { clock->sleep_ms(ms); }
};

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// One control of a window as listed: an unreadable name reads as the empty
// text, an unreadable control type as 0.
struct WindowElement {
    std::string name;
    std::int32_t control_type = 0;
    platform::ElementRef element;
};

// Every descendant of the window in tree order; elements that can't be
// fetched are left out.
Result<std::vector<WindowElement>> window_elements(const DesktopDriver& driver, platform::WindowHandle window);

// The visible, titled top-level window with the largest area among those
// whose program file is named `image_name` (ASCII case ignored); on equal
// areas the later one in the system's order.
std::optional<platform::WindowHandle> largest_window_of(const DesktopDriver& driver, std::string_view image_name);

// The centre of a rectangle, each half rounded toward zero.
ScreenPoint center_of(const platform::ScreenRect& rect);

// The centre of the element once it is scrolled into view.
Result<ScreenPoint> element_center(const DesktopDriver& driver, const platform::ElementRef& element);

// True when the element could be invoked.
bool invoke_element(const platform::ElementRef& element);

// Invokes the first control of one of `types` whose name matches `name`
// (white space trimmed, full Unicode lower-casing), or clicks its centre
// when it can't be invoked.
struct PressTexts {
    std::string_view missing;         // no such control; "{}" is the name as given
    std::string_view off_screen;      // the centre can't be found; empty: that error's own text
};
Result<void> press_named_control(const DesktopDriver& driver, platform::WindowHandle window, std::string_view name,
                                 const std::vector<std::int32_t>& types, const PressTexts& texts);

std::optional<platform::ScreenRect> window_rect(const DesktopDriver& driver, platform::WindowHandle window);

// Restores a minimised window and brings it to the front.
void focus_window(const DesktopDriver& driver, platform::WindowHandle window);

void click_at(const DesktopDriver& driver, std::int32_t x, std::int32_t y);

// Positive notches scroll the content under the cursor toward its top.
void wheel_at(const DesktopDriver& driver, std::int32_t x, std::int32_t y, std::int32_t notches);

// Key sequences; each stops at its first failing key and gives that error.
Result<void> tap_alt(const DesktopDriver& driver);
Result<void> paste_and_send(const DesktopDriver& driver);
Result<void> select_paste_and_send(const DesktopDriver& driver);

// Trimmed of white space and lower-cased with full Unicode case mapping.
std::string folded_name(std::string_view name);

}  // namespace orvel::desktop
