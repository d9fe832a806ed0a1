/*
 * Locates Claude's folders through environment variables and sums up the accounts in them. Two
 * functions build lists of candidate folders in a fixed order and keep those that exist.
 * claude_accounts then goes from session folder to account folder to sub-folder to chat file,
 * merging accounts by id. JSON is loaded through read_claude_file alone, whose failures come back
 * as an empty optional, so one bad file is passed over and the rest still count.
 */
#include "desktop/claude_data.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/plain_file.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// A variable that is unset contributes nothing; an empty one neither, since
// it would turn the folders below into paths relative to wherever we run.
std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

// The Store packages of Claude: folders of LOCALAPPDATA\Packages whose name
// begins with "Claude_", exactly so, in listing order.
std::vector<fs::path> claude_packages() {
    std::vector<fs::path> packages;
    auto local = env_folder("LOCALAPPDATA");
    if (!local) return packages;
    std::error_code ec;
    fs::directory_iterator entries(*local / "Packages", ec);
    // A missing Packages folder ends up here too, so a PC without Store packages gives an empty
    // list.
    if (ec) return packages;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        if (entries->path().filename().string().starts_with("Claude_")) packages.push_back(entries->path());
    }
    return packages;
}

std::vector<fs::path> existing_folders(std::vector<fs::path> candidates) {
    // Erasing in place keeps the order of the rest, which matters to list_cli_sessions: it uses
    // just the first projects folder.
    std::erase_if(candidates, [](const fs::path& p) {
        std::error_code ec;
        return !fs::is_directory(p, ec);
    });
    return candidates;
}

// `lastActivityAt` as a signed 64-bit integer; 0 for anything else.
std::int64_t activity_of(const Json& chat) {
    auto at = chat.find("lastActivityAt");
    if (at == chat.end() || !at->is_number_integer()) return 0;
    // A larger unsigned value would turn negative in the cast below. The largest allowed is
    // 9223372036854775807; one more gives 0.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return at->get<std::int64_t>();
}

// One account folder's chats: the count of titled, unarchived chat files in
// its sub-folders and the newest activity among them.
ClaudeAccount read_account(const fs::path& account_dir) {
    // Sets the id alone; the counts and the flag start from the defaults in the struct.
    ClaudeAccount account{decode_lossy(account_dir.filename().string())};
    for (const auto& group : folder_entries(account_dir)) {
        std::error_code ec;
        fs::directory_iterator files(group, ec);
        for (; !ec && files != fs::directory_iterator(); files.increment(ec)) {
            auto chat = read_claude_file(files->path());
            if (!chat || !chat->is_object()) continue;
            // Only a JSON true archives a chat; a missing field or the string "true" leaves it
            // counted.
            if (chat->value("isArchived", Json()) == Json(true)) continue;
            auto title = chat->find("title");
            if (title == chat->end() || !title->is_string()) continue;
            account.chats += 1;
            // Starting from 0 and taking the larger value keeps the result from going below 0,
            // even when a chat carries a negative time.
            account.last_activity = std::max(account.last_activity, activity_of(*chat));
        }
    }
    return account;
}

}  // namespace

std::optional<Json> read_claude_file(const fs::path& file) {
    auto text = platform::read_plain_file(file, k_claude_file_limit, platform::LastLink::follow);
    if (!text) return std::nullopt;
    auto doc = Json::parse(decode_lossy(*text), nullptr, false);
    // Just unparsable text is refused here. A file holding null, a number or an array is returned
    // as it is, so callers check is_object themselves.
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

std::vector<fs::path> claude_code_project_dirs() {
    std::vector<fs::path> dirs;
    // USERPROFILE goes first, so its folder wins wherever a caller takes the front of the list.
    for (const char* var : {"USERPROFILE", "HOME"}) {
        if (auto base = env_folder(var)) dirs.push_back(*base / ".claude" / "projects");
    }
    for (const auto& package : claude_packages()) {
        dirs.push_back(package / "LocalCache" / "Roaming" / ".claude" / "projects");
        dirs.push_back(package / "LocalCache" / "Local" / ".claude" / "projects");
    }
    return existing_folders(std::move(dirs));
}

std::vector<fs::path> claude_desktop_dirs() {
    std::vector<fs::path> dirs;
    if (auto roaming = env_folder("APPDATA")) dirs.push_back(*roaming / "Claude" / "claude-code-sessions");
    if (auto home = env_folder("HOME")) {
        dirs.push_back(*home / ".config" / "Claude" / "claude-code-sessions");
        dirs.push_back(*home / "Library" / "Application Support" / "Claude" / "claude-code-sessions");
    }
    // The packages come last, after the ordinary places, and each adds one candidate.
    for (const auto& package : claude_packages())
        dirs.push_back(package / "LocalCache" / "Roaming" / "Claude" / "claude-code-sessions");
    return existing_folders(std::move(dirs));
}

std::vector<fs::path> folder_entries(const fs::path& dir) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        std::error_code kind_ec;
        // is_directory follows links, so a link to a folder is listed too. Its own error code
        // keeps one unreadable entry from ending the loop.
        if (entries->is_directory(kind_ec)) folders.push_back(entries->path());
    }
    return folders;
}

std::optional<std::string> last_known_account(const fs::path& session_dir) {
    if (!session_dir.has_parent_path()) return std::nullopt;
    // The file lies one level up: for ".../Claude/claude-code-sessions" it is
    // ".../Claude/config.json".
    auto config = read_claude_file(session_dir.parent_path() / "config.json");
    if (!config || !config->is_object()) return std::nullopt;
    auto account = config->find("lastKnownAccountUuid");
    if (account == config->end() || !account->is_string()) return std::nullopt;
    return account->get<std::string>();
}

bool is_usable_account_id(std::string_view id) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it. The ".." test refuses the pair anywhere, so "a..b" is unusable as well.
    return !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           id.find("..") == std::string_view::npos;
}

std::optional<std::string> account_for_session_dir(std::string_view chosen, const fs::path& session_dir) {
    // A chosen id that turns out unusable gives none; it doesn't fall back to the account signed
    // in last.
    std::optional<std::string> account =
        chosen.empty() ? last_known_account(session_dir) : std::optional<std::string>(chosen);
    if (!account || !is_usable_account_id(*account)) return std::nullopt;
    return account;
}

std::vector<ClaudeAccount> claude_accounts() {
    std::vector<ClaudeAccount> accounts;
    for (const auto& session_dir : claude_desktop_dirs()) {
        auto signed_in_last = last_known_account(session_dir);
        for (const auto& account_dir : folder_entries(session_dir)) {
            ClaudeAccount found = read_account(account_dir);
            // An empty optional equals no string, so without a known last account nobody is marked
            // as signed in.
            found.signed_in = signed_in_last == found.id;
            auto same = std::find_if(accounts.begin(), accounts.end(),
                                     [&](const ClaudeAccount& a) { return a.id == found.id; });
            // The first record of an id stays in place and later ones are added to it: 3 chats in
            // one session folder and 5 in another make 8, and signed in under either is enough.
            if (same == accounts.end()) {
                accounts.push_back(std::move(found));
                continue;
            }
            same->signed_in = same->signed_in || found.signed_in;
            same->chats += found.chats;
            same->last_activity = std::max(same->last_activity, found.last_activity);
        }
    }
    // Sorted only after the merge, since a later folder can still raise an account's newest
    // activity.
    std::stable_sort(accounts.begin(), accounts.end(), [](const ClaudeAccount& a, const ClaudeAccount& b) {
        return a.last_activity > b.last_activity;
    });
    return accounts;
}

}  // namespace orvel
