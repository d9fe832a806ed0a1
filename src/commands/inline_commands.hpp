#pragma once
// Small commands answered at once: the devices seen, a picture of the
// attachments folder, showing a folder, the agents' approvals and installing
// a downloaded update.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "commands/context.hpp"
#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_inline_commands(CommandTable& table);

inline constexpr std::string_view k_not_a_picture = "not a picture in that folder";
inline constexpr std::string_view k_no_folder_set = "There's no folder set.";
inline constexpr std::string_view k_not_our_file = "Orvel Desktop opens folders, and files only in its own folders.";
inline constexpr std::string_view k_update_looks_wrong = "The downloaded update looks wrong — check for updates again.";

// "image/png", "image/gif", "image/webp" by the name's extension (any case);
// "image/jpeg" for anything else.
std::string picture_media_type(std::string_view name);

// The picture `name` of the attachments folder as a data URL. Names with a
// path separator or drive colon are refused.
Result<std::string> picture_data(const SettingsStore& settings, std::string_view name);

// Shows the folder at `path` (created when missing); a file is opened only
// when it lies in one of the program's own folders.
Result<void> open_folder(const CommandContext& context, std::string_view path);

// The program's own folders: the attachments, text copies and created
// pictures, and "Orvel" in the profile and in Documents.
std::vector<std::filesystem::path> own_folders(const SettingsStore& settings);

}  // namespace orvel
