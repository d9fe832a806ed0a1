#include "desktop/claude_desktop/session_index.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop/claude_data.hpp"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every readable, unarchived session file under the chosen account folders,
// in listing order.
std::vector<json> session_files(const std::string& chosen_account) {
    std::vector<json> out;
    for (const auto& session_dir : claude_desktop_dirs())
        for (const auto& account : account_folders(session_dir, chosen_account))
            for (const auto& group : folder_entries(account)) {
                std::error_code ec;
                fs::directory_iterator files(group, ec);
                for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
                    auto text = read_file(files->path());
                    if (!text) continue;
                    auto doc = json::parse(decode_lossy(*text), nullptr, false);
                    if (doc.is_discarded() || !doc.is_object()) continue;
                    if (doc.value("isArchived", json()) == json(true)) continue;
                    out.push_back(std::move(doc));
                }
            }
    return out;
}

bool is_text(const json& doc, const char* key) { return doc.contains(key) && doc[key].is_string(); }

// "lastActivityAt" when it is an integer in the signed 64-bit range.
std::optional<std::int64_t> activity_of(const json& doc) {
    if (!doc.contains("lastActivityAt")) return std::nullopt;
    const json& at = doc["lastActivityAt"];
    if (at.is_number_unsigned()) {
        if (at.get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(at.get<std::uint64_t>());
    }
    if (at.is_number_integer()) return at.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> account_folders(const fs::path& session_dir, const std::string& chosen_account) {
    auto entries = folder_entries(session_dir);
    std::optional<std::string> chosen =
        chosen_account.empty() ? last_known_account(session_dir) : std::optional<std::string>(chosen_account);
    if (!chosen) return entries;
    std::erase_if(entries, [&](const fs::path& p) { return p.filename().string() != *chosen; });
    return entries;
}

std::vector<ClaudeSession> list_claude_sessions(const std::string& chosen_account) {
    std::vector<ClaudeSession> sessions;
    for (const auto& doc : session_files(chosen_account)) {
        auto at = activity_of(doc);
        if (!is_text(doc, "title") || !at || !is_text(doc, "cliSessionId")) continue;
        std::string id = doc["cliSessionId"].get<std::string>();
        if (id.empty()) continue;
        auto same = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const ClaudeSession& s) { return s.cli_session_id == id; });
        if (same == sessions.end()) {
            sessions.push_back({doc["title"].get<std::string>(), id, 0});
            same = std::prev(sessions.end());
        }
        // The newest file of a session names it.
        if (*at > same->last_activity) {
            same->title = doc["title"].get<std::string>();
            same->last_activity = *at;
        }
    }
    std::stable_sort(sessions.begin(), sessions.end(), [](const ClaudeSession& a, const ClaudeSession& b) {
        return a.last_activity > b.last_activity;
    });
    return sessions;
}

std::optional<std::string> title_for_session(const std::string& chosen_account, const std::string& session_id) {
    for (auto& session : list_claude_sessions(chosen_account))
        if (session.cli_session_id == session_id) return std::move(session.title);
    return std::nullopt;
}

}  // namespace orvel::desktop
