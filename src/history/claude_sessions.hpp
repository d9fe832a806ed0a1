#pragma once
// Claude Desktop's chats found again by title or session id: the matching
// rules over the session index (desktop/claude_desktop/session_index.hpp) and
// the Claude Code transcripts that hold the chats. Everything here blocks on
// the file system: run it on the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/claude_desktop/session_index.hpp"
#include "history/transcript.hpp"

namespace orvel {

// How closely a chat's title matches the one wanted: 0 equal, 1 equal but for
// white space at the ends and ASCII letter case, 2 one's loose form begins
// with the other's; none when they don't match.
std::optional<int> title_match_level(std::string_view title, std::string_view wanted);

// The transcript of the chat that best matches `title`: lowest level, then
// newest, then first found. Fails with the text for the phone.
Result<std::filesystem::path> transcript_for_title(std::string_view title, std::string_view account);

// The messages of the chat that best matches `title`.
Result<HistoryMessages> history_for_title(TranscriptCache& cache, std::string_view title, std::string_view account,
                                          TranscriptCache::Keep keep = TranscriptCache::Keep::always);

// The largest "{id}.jsonl" in the Claude Code project folders (of equal
// sizes the one written last); none for an id that could name another file.
std::optional<std::filesystem::path> transcript_for_session(std::string_view id);

// Trimmed, lower-cased with the full Unicode mapping, words joined by single blanks.
std::string loose_title(std::string_view title);

}  // namespace orvel
