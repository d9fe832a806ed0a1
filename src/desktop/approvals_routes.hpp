#pragma once
// The approvals routes: the agents' MCP messages (from this PC only), and the
// phone's list of waiting questions and its answers.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "desktop/deps.hpp"

namespace orvel {

// GET /v1/orvel/approvals
Task<http::Reply> get_approvals(DesktopDeps deps, http::Request request);
// POST /v1/orvel/approvals/answer {"id", "allow"}
Task<http::Reply> post_approvals_answer(DesktopDeps deps, http::Request request);
// POST /v1/orvel/approvals/mcp: one JSON-RPC message as the raw body.
Task<http::Reply> post_approvals_mcp(DesktopDeps deps, http::Request request);

}  // namespace orvel
