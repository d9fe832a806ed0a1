#pragma once
// The Claude Code routes: the chat list, sending into a chat (or a new one),
// and browsing and choosing the folder Claude Code works in for the phone.

#include <memory>

#include "core/async.hpp"
#include "http/api.hpp"
#include "desktop/deps.hpp"

namespace orvel {

// GET /v1/orvel/cli/chats
Task<http::Reply> get_cli_chats(DesktopDeps deps, http::Request request);
// POST /v1/orvel/cli/send {"text", "id", "folder"}
Task<http::Reply> post_cli_send(DesktopDeps deps, http::Request request);
// GET /v1/orvel/cli/folders?path=
Task<http::Reply> get_cli_folders(DesktopDeps deps, http::Request request);
// POST /v1/orvel/cli/folder {"path"}
Task<http::Reply> post_cli_folder(DesktopDeps deps, http::Request request);

}  // namespace orvel
