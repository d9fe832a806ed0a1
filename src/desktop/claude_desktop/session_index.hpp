#pragma once
// The part of Claude Desktop's session index that its chat list and its
// chats named by session id need: the chats of the chosen account, newest
// first, and the title of one session. Blocking; reads the index afresh on
// every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::desktop {

struct ClaudeSession {
    std::string title;
    std::string cli_session_id;
    std::int64_t last_activity = 0;
};

// The account folders of one session folder to read: the one named
// `chosen_account`; when none is chosen, the one Claude Desktop signed in
// with last; when that can't be told either, all of them.
std::vector<std::filesystem::path> account_folders(const std::filesystem::path& session_dir,
                                                   const std::string& chosen_account);

// One session per Claude Code session id (its newest title), archived chats
// left out, newest first.
std::vector<ClaudeSession> list_claude_sessions(const std::string& chosen_account);

// The title of the session with exactly this id, if the index holds it.
std::optional<std::string> title_for_session(const std::string& chosen_account, const std::string& session_id);

}  // namespace orvel::desktop
