#pragma once
// The routes that show the phone a Claude Desktop chat: its messages, read
// from the Claude Code transcript behind it, and the pictures they name.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/api.hpp"
#include "history/deps.hpp"

namespace orvel {

// The file behind the "pc:" picture name `name` in the chat titled `chat`:
// the first reference of the chat's transcript whose name it is (a pasted
// picture written out first). Fails with the text for the phone. Blocking.
Result<std::filesystem::path> chat_picture_file(std::string_view chat, std::string_view name,
                                                std::string_view account);

// GET /v1/orvel/claude/history?id=&title=&after=&steps=
Task<http::Reply> get_claude_history(HistoryDeps deps, http::Request request);

// GET /v1/orvel/claude/picture?name=&chat=
Task<http::Reply> get_claude_picture(HistoryDeps deps, http::Request request);

}  // namespace orvel
