#pragma once
// The desktop's top-level windows and the processes behind them: what a
// program needs to find another program's main window and bring it forward.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

// A window of the desktop session, as the system names it.
using WindowHandle = std::uint64_t;

// Screen pixels; right and bottom lie just outside.
struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct ChildWindow {
    WindowHandle handle = 0;
    std::string class_name;
};

class DesktopWindows {
public:
    virtual ~DesktopWindows() = default;
    // The top-level windows in the system's own order.
    virtual std::vector<WindowHandle> top_level_windows() = 0;
    virtual bool is_visible(WindowHandle window) = 0;
    // Length of the title text; 0 for an untitled or vanished window.
    virtual int title_length(WindowHandle window) = 0;
    virtual Result<std::uint32_t> process_id(WindowHandle window) = 0;
    // The full path of the process's program file (UTF-8).
    virtual Result<std::string> process_image_path(std::uint32_t process_id) = 0;
    virtual Result<ScreenRect> window_rect(WindowHandle window) = 0;
    virtual bool is_minimised(WindowHandle window) = 0;
    virtual Result<void> restore(WindowHandle window) = 0;
    virtual Result<void> bring_to_front(WindowHandle window) = 0;
    virtual std::optional<WindowHandle> foreground() = 0;
    virtual std::vector<ChildWindow> child_windows(WindowHandle window) = 0;
    // Asks a child window for its accessibility object and lets it go at
    // once: web renderers switch their accessibility tree on when asked.
    virtual Result<void> wake_accessibility(WindowHandle child) = 0;
};

}  // namespace orvel::platform
