#pragma once
// Claude Desktop's index of its Claude Code chats: one small JSON file per
// chat, under one folder per account, naming the chat's title, the Claude
// Code session whose transcript holds it, its last activity and whether it
// is archived. Read again on every call (it changes under us while Claude
// Desktop runs); everything here blocks on the file system: run it on the
// blocking pool.
//
// `account` is always the saved `claude_account` choice, empty when the
// person chose none.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.hpp"

namespace orvel {

struct ClaudeSession {
    std::string title;
    std::string cli_session_id;         // never empty
    std::int64_t last_activity_at = 0;  // as Claude Desktop writes it
};

// The account folders of `session_dir` whose chats are read: the chosen
// account's, else the one signed in there last; every account's when neither
// is known. An account id that could name another folder matches none.
std::vector<std::filesystem::path> account_folders(const std::filesystem::path& session_dir,
                                                   std::string_view account);

// Which files of an account folder count as entries.
enum class IndexEntries { all, json_only };

// Every readable, unarchived entry (a JSON object) of the chosen accounts, in
// folder order.
void for_each_index_entry(std::string_view account, IndexEntries which, const std::function<void(const Json&)>& visit);

// An entry's text field; null when it is missing or not text.
const std::string* index_text(const Json& entry, const char* key);
// "lastActivityAt" when it is an integer that fits a signed 64-bit one.
std::optional<std::int64_t> index_activity(const Json& entry);

// One record per Claude Code session, titled as its newest entry, newest first.
std::vector<ClaudeSession> list_claude_sessions(std::string_view account);

// Per title, the newest `lastActivityAt` of the chats with it; 0 when none is
// above 0.
std::map<std::string, std::int64_t> claude_session_activity(std::string_view account);

// The title of the chat whose Claude Code session is `id`.
std::optional<std::string> title_for_session(std::string_view id, std::string_view account);

}  // namespace orvel
