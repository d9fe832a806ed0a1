#pragma once
// The Claude Desktop accounts routes: the accounts found on this PC with the
// names the phone gave them, and naming and choosing one.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "http/api.hpp"
#include "app/settings.hpp"
#include "desktop/claude_data.hpp"
#include "desktop/deps.hpp"

namespace orvel {

inline constexpr const char* k_unnamed_account = "Unnamed Account";

// {"accounts": [{chats, id, lastActivity, name, signedIn}, …], "chosen"}.
nlohmann::json claude_accounts_json(const std::vector<ClaudeAccount>& accounts, const Settings& settings);

// GET /v1/orvel/claude/accounts
Task<http::Reply> get_claude_accounts(DesktopDeps deps, http::Request request);
// POST /v1/orvel/claude/accounts {"id", "name", "choose"}
Task<http::Reply> post_claude_accounts(DesktopDeps deps, http::Request request);

}  // namespace orvel
