#pragma once
// The routes under /v1/orvel/gpt/ that let the phone see and drive the
// ChatGPT or Codex desktop app.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "desktop/deps.hpp"

namespace orvel {

// GET /v1/orvel/gpt/screen: starts Codex when no Codex window is open, then
// answers the window's snapshot, or 503 with the reason.
Task<http::Reply> get_gpt_screen(DesktopDeps deps, http::Request request);

// POST /v1/orvel/gpt/action: one action on a node of the last snapshot;
// {"ok": true}, or 409 with the reason.
Task<http::Reply> post_gpt_action(DesktopDeps deps, http::Request request);

}  // namespace orvel
