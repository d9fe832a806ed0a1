/*
 * Works out folder paths from the settings or the user's profile; it only builds paths and makes
 * no folder on disk.
 */
#include "app/orvel_folders.hpp"

#include "core/text.hpp"
#include "platform/folders.hpp"
#include "app/settings_store.hpp"

namespace orvel {

std::filesystem::path attachments_dir(std::string_view claude_reply_dir) {
    // A setting of spaces only trims to empty, so it falls through to the profile folder.
    std::string chosen = trim(claude_reply_dir);
    if (!chosen.empty()) return std::filesystem::path(chosen);
    auto profile = platform::profile_dir().value_or(".");
    return profile / "Orvel" / "attachments";
}

std::filesystem::path attachments_dir(const SettingsStore& settings) {
    return attachments_dir(settings.snapshot().claude_reply_dir);
}

std::filesystem::path created_dir() {
    return platform::profile_dir().value_or(".") / "Orvel" / "created";
}

}  // namespace orvel
