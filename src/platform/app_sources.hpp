#pragma once
// Where the programs of this PC can be seen, for the scan of AI apps: what
// runs now, what is installed, what the application menu offers and which
// command-line programs are on the search path. Each source gives what it
// can read and nothing for what it can't: the scan goes on without it.
// Blocking file-system and process work.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::platform {

// The program names of the running processes, lower-cased (duplicates
// kept). Linux: each process's name and the file name of its program from
// /proc (or `proc_root` standing in for it).
std::vector<std::string> running_program_names();
std::vector<std::string> running_program_names(const std::filesystem::path& proc_root);

struct InstalledApp {
    std::string name;
    std::string kind;  // "installed program" or "Microsoft Store app"
};

// The installed applications by their display names. Linux: the desktop
// entries of the XDG data folders (`applications` below each), the first
// entry of a desktop-file id winning as the XDG rules say.
std::vector<InstalledApp> installed_apps();
std::vector<InstalledApp> installed_apps(const std::vector<std::filesystem::path>& data_dirs);
// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share).
std::vector<std::filesystem::path> xdg_data_dirs();

struct AppShortcut {
    std::string name;                // the shortcut's file name without its extension
    std::filesystem::path location;  // the shortcut file
};

// The application menu's shortcut files, in walking order. Linux has none
// apart from the desktop entries that `installed_apps` reads: empty.
std::vector<AppShortcut> menu_shortcuts();

// The program file of the command-line program `name` ("claude") in the
// first folder of PATH that holds it (on Windows with ".exe" added).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace orvel::platform
