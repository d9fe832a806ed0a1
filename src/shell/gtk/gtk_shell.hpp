#pragma once
// The desktop shell on Linux desktops: GTK3, WebKitGTK and an Ayatana
// AppIndicator tray icon.

#include <memory>

#include "shell/shell.hpp"

namespace orvel::gtk {

// Opens the display; false when there is none or GTK can't start there.
// Call on the main thread before make_shell.
bool open_display();

// The shell; open_display must have succeeded.
Result<std::unique_ptr<Shell>> make_shell(ShellParts parts);

}  // namespace orvel::gtk
