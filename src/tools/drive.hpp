#pragma once
// The Google Drive tools: finding files by name or contents, and bringing one
// down to this PC (Google's own documents as PDF), with the access token of
// the Drive sign-in.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "tools/deps.hpp"
#include "tools/tool_result.hpp"

namespace orvel::tools {

// A download, body included, is given up after this long.
inline constexpr std::chrono::seconds k_drive_download_limit{600};
// What drive_search asks for: the newest this many files.
inline constexpr std::string_view k_drive_page_size = "15";

// The Drive query for the words an agent gave (trimmed, quotes escaped).
std::string drive_query(std::string_view words);

// True for an id of Drive's own alphabet: ASCII letters, digits, "-" and "_".
bool is_drive_file_id(std::string_view id);

// A Drive file name made safe as one file name on this PC: the characters
// that paths or the system give meaning to become "_"; an empty name, "."
// or ".." becomes "file".
std::string clean_file_name(std::string_view name);

// Where downloads go unless the agent says otherwise: Documents/Orvel/Drive
// in the user's profile.
std::filesystem::path drive_download_dir();

// The `drive_search` tool: {query}, on the Drive sign-in `deps.drive`.
Task<ToolResult> drive_search(ToolsDeps deps, nlohmann::json arguments);
// The `drive_download` tool: {file_id, save_to}, on the Drive sign-in `deps.drive`.
Task<ToolResult> drive_download(ToolsDeps deps, nlohmann::json arguments);

}  // namespace orvel::tools
