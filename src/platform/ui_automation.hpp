#pragma once
// Reading and operating another program's controls through the system's
// accessibility tree. Each property read and each pattern call can fail on
// its own; a pattern call says whether the control lacks the pattern or the
// call itself failed, because callers fall back differently.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/result.hpp"
#include "platform/desktop_windows.hpp"

namespace orvel::platform {

enum class PatternFailure { not_supported, failed };

enum class PageStep { up, down };

struct AutomationError {
    PatternFailure kind = PatternFailure::failed;
    std::string text;
};

template <class T>
using PatternResult = tl::expected<T, AutomationError>;

class UiElement {
public:
    virtual ~UiElement() = default;

    virtual Result<std::string> name() = 0;
    virtual Result<std::int32_t> control_type() = 0;
    virtual Result<std::string> localized_control_type() = 0;
    virtual Result<ScreenRect> bounding_rect() = 0;
    virtual Result<bool> is_offscreen() = 0;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<bool> is_password() = 0;
    virtual Result<std::vector<std::int32_t>> runtime_id() = 0;
    virtual PatternResult<void> set_focus() = 0;

    // Invoke
    virtual PatternResult<void> invoke() = 0;
    // Value
    virtual PatternResult<std::string> value() = 0;
    virtual PatternResult<void> set_value(const std::string& value) = 0;
    // Text: the whole document range as text
    virtual PatternResult<std::string> document_text() = 0;
    // Scroll
    virtual PatternResult<bool> vertically_scrollable() = 0;
    // A percent of -1 leaves that direction where it is.
    virtual PatternResult<void> set_scroll_percent(double horizontal, double vertical) = 0;
    // One page up or down; the horizontal position stays.
    virtual PatternResult<void> scroll_page(PageStep step) = 0;
    // ScrollItem
    virtual PatternResult<void> scroll_into_view() = 0;
    // SelectionItem
    virtual PatternResult<void> select() = 0;
    virtual PatternResult<bool> is_selected() = 0;
    // Toggle
    virtual PatternResult<void> toggle() = 0;
    virtual PatternResult<bool> is_toggled_on() = 0;
};

using ElementRef = std::shared_ptr<UiElement>;

// One use of the accessibility tree; elements stay usable after it ends.
class AutomationSession {
public:
    virtual ~AutomationSession() = default;
    virtual Result<ElementRef> element_from_window(WindowHandle window) = 0;
    // Every descendant of `element` in tree order; an entry that can't be
    // fetched is an error in its place.
    virtual Result<std::vector<Result<ElementRef>>> descendants(const ElementRef& element) = 0;
    virtual Result<ElementRef> focused_element() = 0;
    virtual Result<bool> same_element(const ElementRef& a, const ElementRef& b) = 0;
};

class UiAutomation {
public:
    virtual ~UiAutomation() = default;
    // Fails with the system's description when the facility can't be used.
    virtual Result<std::unique_ptr<AutomationSession>> open_session() = 0;
};

}  // namespace orvel::platform
