#pragma once
// The routes under /v1/orvel/gpt/ that let the phone see and drive the
// ChatGPT or Codex desktop app.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel {

class AppState;

// GET /v1/orvel/gpt/screen: starts Codex when no Codex window is open, then
// answers the window's snapshot, or 503 with the reason.
Task<http::Reply> get_gpt_screen(std::shared_ptr<AppState> state, http::Request request);

// POST /v1/orvel/gpt/action: one action on a node of the last snapshot;
// {"ok": true}, or 409 with the reason.
Task<http::Reply> post_gpt_action(std::shared_ptr<AppState> state, http::Request request);

}  // namespace orvel
