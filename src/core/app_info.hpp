#pragma once
// Who this program is.

#include <filesystem>
#include <string_view>

namespace orvel {

inline constexpr std::string_view k_product_name = "Orvel Desktop";
// Names the application data folders.
inline constexpr std::string_view k_app_identifier = "com.quarn.orvel.desktop";

// Command-line switches: start hidden in the tray; wait for the copy being
// replaced by an update to end.
inline constexpr std::string_view k_minimized_switch = "--minimized";
inline constexpr std::string_view k_after_update_switch = "--after-update";

// Where an update puts the running executable aside: its name with the
// extension "old.exe". The next start deletes it.
inline std::filesystem::path leftover_executable_path(const std::filesystem::path& executable) {
    auto path = executable;
    path.replace_extension("old.exe");
    return path;
}

}  // namespace orvel
