#pragma once
// The window's shell in a module of its own, loaded only where a display
// exists: a program without one never maps the toolkit's libraries. The
// module exports these two functions under these names.

#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace orvel {

// The module's file, beside the program's.
inline constexpr const char* k_shell_module_file = "orvel-desktop-gtk.so";

inline constexpr const char* k_shell_module_open_display = "orvel_shell_module_open_display";
inline constexpr const char* k_shell_module_make = "orvel_shell_module_make";

extern "C" {
// Opens the display; false when there is none or the toolkit can't start there.
using ShellModuleOpenDisplay = bool();
// Builds the shell into `shell`, or says why not in `error`.
using ShellModuleMake = bool(ShellParts* parts, std::unique_ptr<Shell>* shell, std::string* error);
}

// The window's shell when a display is named, the module loads and the
// display opens; otherwise the headless shell, with a line on the error output
// that says why.
Result<std::unique_ptr<Shell>> make_desktop_shell(ShellParts parts);

}  // namespace orvel

// What the module defines, so that its definitions are checked against these.
extern "C" {
orvel::ShellModuleOpenDisplay orvel_shell_module_open_display;
orvel::ShellModuleMake orvel_shell_module_make;
}
