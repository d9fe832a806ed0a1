#pragma once
// The Claude Code conversations of this PC, as the phone lists them: found in
// the first projects folder, titled by their first real user message, without
// the ones that Claude Desktop started. Blocking file-system code, read anew
// on every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

// Transcripts are titled from this many of their first lines, and a title is
// at most this many characters.
inline constexpr std::size_t k_title_lines = 60;
inline constexpr std::size_t k_title_chars = 60;
// A session written to less than this long ago is "Recent".
inline constexpr std::int64_t k_recent_ms = 120'000;

struct CliSession {
    std::string id;      // the transcript's name without ".jsonl"
    std::string title;
    std::string folder;  // decoded from the project folder's name: a best guess
    std::filesystem::path path;
    std::int64_t time = 0;  // last write, Unix milliseconds; 0 when unknown
};

// The folder a project folder's name stands for: "C--Users-me-app" gives
// "C:\Users\me\app", "-home-me-app" gives "/home/me/app". Hyphens of the real
// names are lost.
std::string decode_project_folder(std::string_view name);

// The title of a transcript from its lines, or none when none of them is a
// real user message.
std::optional<std::string> transcript_title(const std::vector<std::string>& lines);

// The session ids that Claude Desktop's session files name as theirs.
std::set<std::string> claude_desktop_session_ids();

// Every session found, newest first (equal times in the order found).
std::vector<CliSession> list_cli_sessions();

// The first listed session with exactly this id.
std::optional<CliSession> find_cli_session(std::string_view id);

// {"chats": [{folder, id, lastActivity, status, title}, …]} against `now_ms`.
nlohmann::json cli_chat_list(std::int64_t now_ms);

}  // namespace orvel
