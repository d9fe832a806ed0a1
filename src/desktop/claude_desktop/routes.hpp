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
#include "desktop/deps.hpp"

namespace orvel {

// POST /v1/orvel/claude/start: starts Claude Desktop when its window is
// missing and waits for it; {"started": true}, or 503 with the reason.
Task<http::Reply> post_claude_start(DesktopDeps deps, http::Request request);

// The chat list's entries: the index's sessions with the sidebar's status of
// the same title; the sidebar alone (no ids, no activity) when the index
// holds none.
nlohmann::json claude_chat_entries(const std::vector<ClaudeSession>& sessions,
                                   const std::vector<desktop::SidebarChat>& sidebar);

// GET /v1/orvel/claude/chats
Task<http::Reply> get_claude_chats(DesktopDeps deps, http::Request request);
// GET /v1/orvel/claude/usage: {"label"}, or 503 with the reason.
Task<http::Reply> get_claude_usage(DesktopDeps deps, http::Request request);
// GET /v1/orvel/claude/asking: {"choices", "question"}, or {"choices": []}.
Task<http::Reply> get_claude_asking(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/new {"text"}: {"started": true}.
Task<http::Reply> post_claude_new(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/stop {"chat"}: {"stopped": true}.
Task<http::Reply> post_claude_stop(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/answer {"chat", "choice"}: {"pressed": true}.
Task<http::Reply> post_claude_answer(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/rename {"chat", "name"}: {"renamed": true}.
Task<http::Reply> post_claude_rename(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/cancel {"text"}: {"cancelled": true}.
Task<http::Reply> post_claude_cancel(DesktopDeps deps, http::Request request);

}  // namespace orvel
