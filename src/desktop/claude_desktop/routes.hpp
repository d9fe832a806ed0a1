#pragma once
// The routes under /v1/orvel/claude/ that drive Claude Desktop's window.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "desktop/claude_desktop/memory.hpp"
#include "desktop/claude_desktop/session_index.hpp"
#include "desktop/claude_desktop/sidebar.hpp"

namespace orvel {

class AppState;

// POST /v1/orvel/claude/start: starts Claude Desktop when its window is
// missing and waits for it; {"started": true}, or 503 with the reason.
Task<http::Reply> post_claude_start(std::shared_ptr<AppState> state, http::Request request);

// The chat list's entries: the index's sessions with the sidebar's status of
// the same title; the sidebar alone (no ids, no activity) when the index
// holds none.
nlohmann::json claude_chat_entries(const std::vector<ClaudeSession>& sessions,
                                   const std::vector<desktop::SidebarChat>& sidebar);

// GET /v1/orvel/claude/chats
Task<http::Reply> get_claude_chats(std::shared_ptr<AppState> state, http::Request request);
// GET /v1/orvel/claude/usage: {"label"}, or 503 with the reason.
Task<http::Reply> get_claude_usage(std::shared_ptr<AppState> state,
                                   std::shared_ptr<desktop::ClaudeDesktopMemory> memory, http::Request request);
// GET /v1/orvel/claude/asking: {"choices", "question"}, or {"choices": []}.
Task<http::Reply> get_claude_asking(std::shared_ptr<AppState> state, http::Request request);
// POST /v1/orvel/claude/new {"text"}: {"started": true}.
Task<http::Reply> post_claude_new(std::shared_ptr<AppState> state, http::Request request);
// POST /v1/orvel/claude/stop {"chat"}: {"stopped": true}.
Task<http::Reply> post_claude_stop(std::shared_ptr<AppState> state, http::Request request);
// POST /v1/orvel/claude/answer {"chat", "choice"}: {"pressed": true}.
Task<http::Reply> post_claude_answer(std::shared_ptr<AppState> state, http::Request request);
// POST /v1/orvel/claude/rename {"chat", "name"}: {"renamed": true}.
Task<http::Reply> post_claude_rename(std::shared_ptr<AppState> state, http::Request request);
// POST /v1/orvel/claude/cancel {"text"}: {"cancelled": true}.
Task<http::Reply> post_claude_cancel(std::shared_ptr<AppState> state,
                                     std::shared_ptr<desktop::ClaudeDesktopMemory> memory, http::Request request);

}  // namespace orvel
