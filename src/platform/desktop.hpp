#pragma once
// The desktop facilities that drive other programs' windows, as one bundle
// that the state carries and tests replace with a fake desktop.

#include <memory>

#include "platform/app_launcher.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/synthetic_input.hpp"
#include "platform/ui_automation.hpp"

namespace orvel::platform {

struct Desktop {
    std::shared_ptr<DesktopWindows> windows;
    std::shared_ptr<UiAutomation> automation;
    std::shared_ptr<SyntheticInput> input;
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<AppLauncher> launcher;
};

// This system's own desktop.
Desktop system_desktop();

}  // namespace orvel::platform
