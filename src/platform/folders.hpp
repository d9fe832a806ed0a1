#pragma once
// Known folders. Environment variables only locate folders; the Windows
// names come first so that a Windows-like environment behaves the same.

#include <filesystem>
#include <optional>

namespace orvel::platform {

// The user's profile folder: USERPROFILE, else HOME; none when neither is set.
std::optional<std::filesystem::path> profile_dir();

// Roaming application data: APPDATA, else XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path roaming_data_dir();

// Local application data: LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_data_dir();

// The system's temporary folder.
std::filesystem::path temp_dir();

// The user's own folder for files that live while the session does:
// XDG_RUNTIME_DIR when it is set to an absolute path; none otherwise.
// Whether it is really the user's alone is the caller's to check.
std::optional<std::filesystem::path> runtime_dir();

// Local cached data: LOCALAPPDATA, else XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cache_dir();

}  // namespace orvel::platform
