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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "history/transcript.hpp"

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

// One record per Claude Code session, titled as its newest entry, newest first.
std::vector<ClaudeSession> list_claude_sessions(std::string_view account);

// Per title, the newest `lastActivityAt` of the chats with it; 0 when none is
// above 0.
std::map<std::string, std::int64_t> claude_session_activity(std::string_view account);

// How closely a chat's title matches the one wanted: 0 equal, 1 equal but for
// white space at the ends and ASCII letter case, 2 one's loose form begins
// with the other's; none when they don't match.
std::optional<int> title_match_level(std::string_view title, std::string_view wanted);

// The transcript of the chat that best matches `title`: lowest level, then
// newest, then first found. Fails with the text for the phone.
Result<std::filesystem::path> transcript_for_title(std::string_view title, std::string_view account);

// The messages of the chat that best matches `title`.
Result<HistoryMessages> history_for_title(TranscriptCache& cache, std::string_view title, std::string_view account);

// The largest "{id}.jsonl" in the Claude Code project folders (of equal
// sizes the one written last); none for an id that could name another file.
std::optional<std::filesystem::path> transcript_for_session(std::string_view id);

// The title of the chat whose Claude Code session is `id`.
std::optional<std::string> title_for_session(std::string_view id, std::string_view account);

// Trimmed, lower-cased with the full Unicode mapping, words joined by single blanks.
std::string loose_title(std::string_view title);

}  // namespace orvel
