/*
 * Walks Claude Desktop's index folders and turns the entry files into chat records.
 * `for_each_index_entry` goes from data folder to account, group and file, and hands each usable
 * entry to a visitor. `list_claude_sessions` and `claude_session_activity` are two visitors over
 * that walk, one merging entries by session id and the other by title, and `title_for_session`
 * searches the first one's result. Nothing is kept between calls.
 */
#include "desktop/claude_desktop/session_index.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "desktop/claude_data.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The entry's JSON object, or none when it can't be read, isn't an object or
// is archived.
std::optional<Json> index_entry(const fs::path& file) {
    auto entry = read_claude_file(file);
    // The object test has to come before `value`, which throws on JSON that isn't an object.
    if (!entry || !entry->is_object()) return std::nullopt;
    // Only a JSON `true` archives an entry; a missing field, 1 or "true" leaves it listed.
    if (entry->value("isArchived", Json()) == Json(true)) return std::nullopt;
    return entry;
}

}  // namespace

void for_each_index_entry(std::string_view account, IndexEntries which, const std::function<void(const Json&)>& visit) {
    for (const auto& session_dir : claude_desktop_dirs()) {
        for (const auto& account_dir : account_folders(session_dir, account)) {
            for (const auto& group : folder_entries(account_dir)) {
                // The `error_code` forms don't throw. A group that can't be opened, or that fails
                // midway, just ends its own loop, and the walk goes on with the next group.
                std::error_code ec;
                fs::directory_iterator files(group, ec);
                for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
                    if (which == IndexEntries::json_only && files->path().extension() != ".json") continue;
                    if (auto entry = index_entry(files->path())) visit(*entry);
                }
            }
        }
    }
}

const std::string* index_text(const Json& entry, const char* key) {
    auto found = entry.find(key);
    // The pointer leads into `entry` and is valid only as long as that entry is, so the visitors
    // copy the text they keep.
    return found != entry.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> index_activity(const Json& entry) {
    auto at = entry.find("lastActivityAt");
    if (at == entry.end() || !at->is_number_integer()) return std::nullopt;
    // 9223372036854775808 is an integer but one above the signed maximum, and would turn negative
    // in the conversion below.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return at->get<std::int64_t>();
}

std::vector<fs::path> account_folders(const fs::path& session_dir, std::string_view account) {
    std::vector<fs::path> folders = folder_entries(session_dir);
    std::string chosen(account);
    if (chosen.empty()) {
        auto last = last_known_account(session_dir);
        // With no choice and no known account, every folder is read.
        if (!last) return folders;
        chosen = std::move(*last);
    }
    // Folder names never hold a separator or "..", so such an id is an
    // account that simply isn't here.
    if (!is_usable_account_id(chosen)) return {};
    // Folder names must equal the id exactly. A chosen account without a folder gives an empty
    // list, not the other accounts' chats.
    std::erase_if(folders, [&](const fs::path& folder) { return folder.filename().string() != chosen; });
    return folders;
}

std::vector<ClaudeSession> list_claude_sessions(std::string_view account) {
    std::vector<ClaudeSession> sessions;
    auto visit = [&](const Json& entry) {
        const std::string* title = index_text(entry, "title");
        const std::string* id = index_text(entry, "cliSessionId");
        auto at = index_activity(entry);
        if (!title || !id || id->empty() || !at) return;
        auto same = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const ClaudeSession& s) { return s.cli_session_id == *id; });
        // A new record starts at activity 0 so that the test below fills it in. Entries of one
        // session with activities 100, 300 and 200 leave the title and time of the 300 one.
        if (same == sessions.end()) same = sessions.insert(sessions.end(), ClaudeSession{*title, *id, 0});
        if (*at > same->last_activity_at) {
            same->title = *title;
            same->last_activity_at = *at;
        }
    };
    for_each_index_entry(account, IndexEntries::all, visit);
    // Sessions with equal times stay in the order the walk found them.
    std::stable_sort(sessions.begin(), sessions.end(), [](const ClaudeSession& a, const ClaudeSession& b) {
        return a.last_activity_at > b.last_activity_at;
    });
    return sessions;
}

std::map<std::string, std::int64_t> claude_session_activity(std::string_view account) {
    std::map<std::string, std::int64_t> activity;
    auto visit = [&](const Json& entry) {
        const std::string* title = index_text(entry, "title");
        auto at = index_activity(entry);
        if (!title || !at) return;
        // A title's first entry creates a 0, so an activity of -5 alone gives 0.
        std::int64_t& newest = activity[*title];
        newest = std::max(newest, *at);
    };
    for_each_index_entry(account, IndexEntries::all, visit);
    return activity;
}

std::optional<std::string> title_for_session(std::string_view id, std::string_view account) {
    // Sessions are already merged by id, so the first hit is the only one.
    for (auto& session : list_claude_sessions(account))
        if (session.cli_session_id == id) return std::move(session.title);
    return std::nullopt;
}

}  // namespace orvel
