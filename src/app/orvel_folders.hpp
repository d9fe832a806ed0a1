#pragma once
// The program's folders in the user's profile.

#include <filesystem>
#include <string_view>

namespace orvel {

class SettingsStore;

// The folder for files that came with phone messages: the setting
// `claude_reply_dir` (trimmed) when set, else "Orvel/attachments" in the
// user's profile ("." standing in for a profile that can't be found).
std::filesystem::path attachments_dir(std::string_view claude_reply_dir);
// The same, from the current settings.
std::filesystem::path attachments_dir(const SettingsStore& settings);

// The folder of pictures made on this PC: the profile folder, "Orvel",
// "created". Not created here.
std::filesystem::path created_dir();

}  // namespace orvel
