#include "history/claude_sessions.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "desktop/claude_data.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// An index entry is a few hundred bytes; anything far larger isn't one, and
// isn't read whole.
constexpr std::uintmax_t k_index_entry_limit = 4 * 1024 * 1024;

// The entry's JSON object, or none when it can't be read, isn't an object or
// is archived. Only regular files are read: a pipe put among the entries
// would hold the read for ever.
std::optional<Json> index_entry(const fs::path& file) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec || size > k_index_entry_limit) return std::nullopt;
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto entry = Json::parse(decode_lossy(*text), nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
    if (entry.value("isArchived", Json()) == Json(true)) return std::nullopt;
    return entry;
}

enum class Entries { all, json_only };

// Every readable, unarchived entry of the chosen accounts, in folder order.
void for_each_entry(std::string_view account, Entries which, const std::function<void(const Json&)>& visit) {
    for (const auto& session_dir : claude_desktop_dirs()) {
        for (const auto& account_dir : account_folders(session_dir, account)) {
            for (const auto& group : folder_entries(account_dir)) {
                std::error_code ec;
                fs::directory_iterator files(group, ec);
                for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
                    if (which == Entries::json_only && files->path().extension() != ".json") continue;
                    if (auto entry = index_entry(files->path())) visit(*entry);
                }
            }
        }
    }
}

const std::string* text_at(const Json& entry, const char* key) {
    auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// "lastActivityAt" when it is an integer that fits a signed 64-bit one.
std::optional<std::int64_t> activity_at(const Json& entry) {
    auto at = entry.find("lastActivityAt");
    if (at == entry.end() || !at->is_number_integer()) return std::nullopt;
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return at->get<std::int64_t>();
}

// The wanted title in the forms each match level compares.
class TitleMatcher {
public:
    explicit TitleMatcher(std::string_view wanted)
        : m_exact(wanted), m_trimmed(to_lower_ascii(trim(decode_lossy(wanted)))), m_loose(loose_title(wanted)) {}

    std::optional<int> level(std::string_view title) const {
        if (title == m_exact) return 0;
        if (to_lower_ascii(trim(decode_lossy(title))) == m_trimmed) return 1;
        // An empty loose form begins every other one: a chat not yet titled
        // would match whatever the phone asks for, and a blank question would
        // find any chat.
        std::string loose = loose_title(title);
        if (loose.empty() || m_loose.empty()) return std::nullopt;
        if (loose.starts_with(m_loose) || m_loose.starts_with(loose)) return 2;
        return std::nullopt;
    }

private:
    std::string_view m_exact;
    std::string m_trimmed;
    std::string m_loose;
};

// An id names a file in a project folder only when it can't reach another
// folder or stop the name early (the system reads a path up to a NUL).
bool is_usable_session_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

}  // namespace

std::vector<fs::path> account_folders(const fs::path& session_dir, std::string_view account) {
    std::vector<fs::path> folders = folder_entries(session_dir);
    std::string chosen(account);
    if (chosen.empty()) {
        auto last = last_known_account(session_dir);
        if (!last) return folders;
        chosen = std::move(*last);
    }
    // Folder names never hold a separator or "..", so such an id is an
    // account that simply isn't here.
    if (!is_usable_account_id(chosen)) return {};
    std::erase_if(folders, [&](const fs::path& folder) { return folder.filename().string() != chosen; });
    return folders;
}

std::vector<ClaudeSession> list_claude_sessions(std::string_view account) {
    std::vector<ClaudeSession> sessions;
    auto visit = [&](const Json& entry) {
        const std::string* title = text_at(entry, "title");
        const std::string* id = text_at(entry, "cliSessionId");
        auto at = activity_at(entry);
        if (!title || !id || id->empty() || !at) return;
        auto same = std::find_if(sessions.begin(), sessions.end(),
                                 [&](const ClaudeSession& s) { return s.cli_session_id == *id; });
        if (same == sessions.end()) same = sessions.insert(sessions.end(), ClaudeSession{*title, *id, 0});
        if (*at > same->last_activity_at) {
            same->title = *title;
            same->last_activity_at = *at;
        }
    };
    for_each_entry(account, Entries::all, visit);
    std::stable_sort(sessions.begin(), sessions.end(), [](const ClaudeSession& a, const ClaudeSession& b) {
        return a.last_activity_at > b.last_activity_at;
    });
    return sessions;
}

std::map<std::string, std::int64_t> claude_session_activity(std::string_view account) {
    std::map<std::string, std::int64_t> activity;
    auto visit = [&](const Json& entry) {
        const std::string* title = text_at(entry, "title");
        auto at = activity_at(entry);
        if (!title || !at) return;
        std::int64_t& newest = activity[*title];
        newest = std::max(newest, *at);
    };
    for_each_entry(account, Entries::all, visit);
    return activity;
}

std::optional<int> title_match_level(std::string_view title, std::string_view wanted) {
    return TitleMatcher(wanted).level(title);
}

Result<fs::path> transcript_for_title(std::string_view title, std::string_view account) {
    TitleMatcher matcher(title);
    struct Best {
        int level;
        std::int64_t at;
        std::string id;
    };
    std::optional<Best> best;
    auto visit = [&](const Json& entry) {
        const std::string* entry_title = text_at(entry, "title");
        if (!entry_title) return;
        auto level = matcher.level(*entry_title);
        const std::string* id = text_at(entry, "cliSessionId");
        if (!level || !id) return;
        std::int64_t at = activity_at(entry).value_or(0);
        if (!best || *level < best->level || (*level == best->level && at > best->at)) best = Best{*level, at, *id};
    };
    for_each_entry(account, Entries::json_only, visit);
    std::string not_found = fmt::format("Bad connection — couldn't read “{}” just now", title);
    if (!best) return fail(not_found);
    auto path = transcript_for_session(best->id);
    if (!path) return fail(not_found);
    return *path;
}

Result<HistoryMessages> history_for_title(TranscriptCache& cache, std::string_view title, std::string_view account) {
    auto path = transcript_for_title(title, account);
    if (!path) return fail(path.error());
    return read_transcript(cache, *path);
}

std::optional<fs::path> transcript_for_session(std::string_view id) {
    if (!is_usable_session_id(id)) return std::nullopt;
    struct Found {
        fs::path path;
        std::uintmax_t size;
        fs::file_time_type written;
    };
    std::optional<Found> best;
    std::string file_name = std::string(id) + ".jsonl";
    for (const auto& projects : claude_code_project_dirs()) {
        for (const auto& project : folder_entries(projects)) {
            fs::path candidate = project / file_name;
            std::error_code ec;
            auto status = fs::status(candidate, ec);
            if (ec || !fs::is_regular_file(status)) continue;
            auto size = fs::file_size(candidate, ec);
            if (ec) continue;
            auto written = fs::last_write_time(candidate, ec);
            if (ec) continue;
            if (!best || size > best->size || (size == best->size && written > best->written))
                best = Found{std::move(candidate), size, written};
        }
    }
    if (!best) return std::nullopt;
    return best->path;
}

std::optional<std::string> title_for_session(std::string_view id, std::string_view account) {
    for (auto& session : list_claude_sessions(account))
        if (session.cli_session_id == id) return std::move(session.title);
    return std::nullopt;
}

std::string loose_title(std::string_view title) {
    std::string loose;
    for (const auto& word : split_white_space(lower_unicode(title))) {
        if (!loose.empty()) loose += ' ';
        loose += word;
    }
    return loose;
}

}  // namespace orvel
