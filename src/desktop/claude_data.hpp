#pragma once
// Where Claude Code and Claude Desktop keep their chat data on this PC, and
// the Claude Desktop accounts found there. Everything here only reads, blocks
// on the file system and keeps nothing between calls: run it on the blocking
// pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.hpp"

namespace orvel {

// A file of Claude's data is a few kilobytes; anything far larger isn't one,
// and isn't read.
inline constexpr std::size_t k_claude_file_limit = 4 * 1024 * 1024;

// The JSON value of one of Claude's small data files (a chat, an index
// entry, the config); none when it isn't a regular file (a pipe put among
// them must not hold the read), is larger than `k_claude_file_limit` or
// isn't JSON. Invalid UTF-8 is replaced.
std::optional<Json> read_claude_file(const std::filesystem::path& file);

// Claude Code's projects folders that exist: USERPROFILE's, HOME's, then the
// Roaming and Local copies of every Store package "Claude_…" under
// LOCALAPPDATA. A folder named twice (USERPROFILE and HOME alike) is listed
// twice.
std::vector<std::filesystem::path> claude_code_project_dirs();

// Claude Desktop's session folders that exist: APPDATA's, HOME's in the
// Linux and macOS places, then the Roaming copy of every Store package.
std::vector<std::filesystem::path> claude_desktop_dirs();

// The sub-folders directly inside `dir`, in listing order; none when it
// can't be listed.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& dir);

// The account Claude Desktop signed in with last, from "config.json" beside
// the session folder `session_dir`; none when it can't be told.
std::optional<std::string> last_known_account(const std::filesystem::path& session_dir);

// An account id is the name of a folder; one that could name another folder
// ("..", a separator, a NUL) is treated as no account at all.
bool is_usable_account_id(std::string_view id);

// The account whose chats are read from `session_dir`: `chosen` (the saved
// `claude_account`) when it is set, else the one signed in last there; none
// when that isn't a usable account id.
std::optional<std::string> account_for_session_dir(std::string_view chosen,
                                                   const std::filesystem::path& session_dir);

struct ClaudeAccount {
    std::string id;
    bool signed_in = false;
    // Chats that are not archived and have a title.
    std::uint64_t chats = 0;
    // Unix milliseconds of the newest of those chats; never below 0.
    std::int64_t last_activity = 0;
};

// Every account under every session folder, one record per id (found twice:
// counts added, newest activity kept), newest activity first; equal ones in
// the order found.
std::vector<ClaudeAccount> claude_accounts();

}  // namespace orvel
