#pragma once
// The routes under /v1/orvel/claude/ that drive Claude Desktop's window.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel {

class AppState;

// POST /v1/orvel/claude/start: starts Claude Desktop when its window is
// missing and waits for it; {"started": true}, or 503 with the reason.
Task<http::Reply> post_claude_start(std::shared_ptr<AppState> state, http::Request request);

}  // namespace orvel
