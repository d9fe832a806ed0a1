/*
 * Lists folders as JSON for the phone to browse. An empty path gives the starting places: home and
 * its usual folders, the folders of known Claude Code sessions and the drive roots. Another path
 * gives its direct sub-folders, sorted, and the folder above to go back to. No state is kept here
 * between calls, and a folder that can't be opened gives an empty list, not an error.
 */
#include "desktop/claude_code/folders.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/json_io.hpp"
#include "core/text.hpp"
#include "platform/drives.hpp"
#include "platform/folders.hpp"
#include "desktop/claude_code/sessions.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folder above `path` as text, or "" at a root. Trailing separators
// don't count as a level: the parent of "/home/me/" is "/home".
std::string parent_text(const std::string& path) {
    fs::path p(path);
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    // A root is its own parent_path(), so without this check "/" would offer itself as the folder
    // above.
    if (!p.has_relative_path()) return {};
    return p.parent_path().string();
}

// The places to start from, each existing folder once (compared in lower case).
Json starting_folders() {
    Json folders = Json::array();
    std::set<std::string> seen;
    auto offer = [&](const std::string& name, const fs::path& path) {
        // The folder test comes first, so a missing folder never enters `seen`. The first offer
        // decides the name: a session that works in the home folder doesn't list it a second time.
        if (!is_folder(path) || !seen.insert(to_lower_ascii(path.string())).second) return;
        folders.push_back({{"name", name}, {"path", decode_lossy(path.string())}});
    };
    if (auto home = platform::profile_dir()) {
        offer("Home", *home);
        for (const char* known : {"Desktop", "Documents", "Downloads"}) offer(known, *home / known);
    }
    for (const auto& session : list_cli_sessions()) {
        std::string last = fs::path(session.folder).filename().string();
        offer(last.empty() ? session.folder : last, session.folder);
    }
    for (const auto& root : platform::drive_roots()) offer(root.string(), root);
    return folders;
}

}  // namespace

std::vector<FolderChoice> visible_subfolders(const std::string& dir) {
    std::vector<FolderChoice> found;
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    // An error while opening or advancing ends the loop, and the entries found so far are still
    // returned.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& path = entries->path();
        std::string name = path.filename().string();
        if (name.starts_with('.') || name.starts_with('$')) continue;
        // is_directory follows links, so links need a test of their own to be left out.
        if (platform::is_link_or_junction(path) || !is_folder(path)) continue;
        found.push_back({decode_lossy(name), decode_lossy(path.string())});
    }
    return found;
}

Json cli_folder_choices(const std::string& path, const std::string& chosen) {
    std::string browsed = trim(decode_lossy(path));
    if (browsed.empty())
        return Json{{"chosen", chosen}, {"folders", starting_folders()}, {"parent", ""}, {"path", ""}};
    auto subfolders = visible_subfolders(browsed);
    std::stable_sort(subfolders.begin(), subfolders.end(), [](const FolderChoice& a, const FolderChoice& b) {
        return to_lower_ascii(a.name) < to_lower_ascii(b.name);
    });
    Json folders = Json::array();
    for (const auto& f : subfolders) folders.push_back({{"name", f.name}, {"path", f.path}});
    return Json{{"chosen", chosen}, {"folders", std::move(folders)}, {"parent", parent_text(browsed)}, {"path", browsed}};
}

}  // namespace orvel
