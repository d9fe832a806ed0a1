#include "desktop/claude_accounts.hpp"

#include <optional>
#include <string>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "api/guard.hpp"
#include "app/settings_store.hpp"

namespace orvel {
namespace {

// The document after the folders are read anew, with the names and choice
// of `settings`. Reading them can't fail: what can't be read only makes the
// list shorter.
Task<http::Reply> accounts_answer(Settings settings) {
    auto read = [] { return claude_accounts(); };
    auto accounts = co_await run_blocking(std::move(read));
    co_return http::json_response(200, claude_accounts_json(accounts, settings));
}

}  // namespace

Json claude_accounts_json(const std::vector<ClaudeAccount>& accounts, const Settings& settings) {
    Json list = Json::array();
    for (const auto& a : accounts) {
        auto named = settings.claude_account_names.find(a.id);
        list.push_back({{"chats", a.chats},
                        {"id", a.id},
                        {"lastActivity", a.last_activity},
                        {"name", named == settings.claude_account_names.end() ? k_unnamed_account : named->second},
                        {"signedIn", a.signed_in}});
    }
    return Json{{"accounts", std::move(list)}, {"chosen", settings.claude_account}};
}

Task<http::Reply> get_claude_accounts(DesktopDeps deps, http::Request) {
    co_return co_await accounts_answer(deps.settings->snapshot());
}

Task<http::Reply> post_claude_accounts(DesktopDeps deps, http::Request request) {
    Json body = std::move(request.json);
    std::string id = trim(decode_lossy(json_text_or(body, "id")));
    std::optional<std::string> name;
    if (body.is_object() && body.contains("name") && body["name"].is_string())
        name = trim(decode_lossy(body["name"].get<std::string>()));
    bool choose = body.is_object() && body.value("choose", Json()) == Json(true);
    // Stored as the phone sent it; an id that could name another folder is
    // refused where it is read (`account_for_session_dir`). In force only
    // once saved: a name or a choice that a restart would undo is never shown.
    auto saved = deps.settings->commit([&](Settings& s) {
        if (!id.empty() && name) {
            if (name->empty()) s.claude_account_names.erase(id);
            else s.claude_account_names[id] = *name;
        }
        if (choose) s.claude_account = id;
    });
    if (!saved) co_return error_body(500, "Couldn't save the settings: " + saved.error());
    co_return co_await accounts_answer(deps.settings->snapshot());
}

}  // namespace orvel
