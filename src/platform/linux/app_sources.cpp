#include "platform/app_sources.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "core/text.hpp"
#include "platform/unicode.hpp"
#include "platform/plain_file.hpp"

namespace orvel::platform {
namespace {

namespace fs = std::filesystem;

// Enough for any process name or command line start, and any desktop entry.
constexpr std::size_t k_proc_file_limit = 64 * 1024;
constexpr std::size_t k_desktop_entry_limit = 256 * 1024;
// A walk of the application folders stops after this many entries: a folder
// tree that large is not a menu.
constexpr std::size_t k_walk_limit = 50'000;

// The pieces between the separators, empty ones kept.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The process's own name ("comm") and its program's file name (the first
// argument of its command line): an app may show either.
void add_process_names(const fs::path& dir, std::vector<std::string>& names) {
    if (auto comm = read_plain_file(dir / "comm", k_proc_file_limit)) {
        std::string name = *comm;
        if (name.ends_with('\n')) name.pop_back();
        if (!name.empty()) names.push_back(lower_unicode(name));
    }
    if (auto cmdline = read_plain_file(dir / "cmdline", k_proc_file_limit)) {
        std::string first = cmdline->substr(0, cmdline->find('\0'));
        std::string program = fs::path(first).filename().string();
        if (!program.empty()) {
            program = lower_unicode(program);
            if (names.empty() || names.back() != program) names.push_back(std::move(program));
        }
    }
}

// Bounded read of a desktop entry; links are followed (packages install
// entries as links), folders and unreadable files give none.
std::optional<std::string> read_entry_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(k_desktop_entry_limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A desktop entry's value with its escapes (\s \n \t \r \\) undone.
std::string entry_value(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        char next = raw[++i];
        out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return out;
}

struct DesktopEntry {
    std::string name;
    std::string type;
    bool hidden = false;
};

// The keys of the group "[Desktop Entry]" that tell an application's name.
DesktopEntry parse_desktop_entry(std::string_view text) {
    DesktopEntry entry;
    bool in_group = false;
    for (auto line : pieces(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view l = trim_blanks(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.front() == '[') {
            in_group = l == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_blanks(l.substr(0, eq));
        std::string value = entry_value(trim_blanks(l.substr(eq + 1)));
        if (key == "Name") entry.name = std::move(value);
        else if (key == "Type") entry.type = std::move(value);
        else if (key == "Hidden") entry.hidden = value == "true";
    }
    return entry;
}

// The desktop-file id: the path below `applications` with "/" as "-".
std::string desktop_file_id(const fs::path& file, const fs::path& root) {
    std::string id = file.lexically_relative(root).generic_string();
    for (char& c : id)
        if (c == '/') c = '-';
    return id;
}

}  // namespace

std::vector<std::string> running_program_names(const fs::path& proc_root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Processes come and go while we read: a vanished one reads as nothing.
        if (all_digits(it->path().filename().string())) add_process_names(it->path(), names);
    }
    return names;
}

std::vector<std::string> running_program_names() { return running_program_names("/proc"); }

std::vector<fs::path> xdg_data_dirs() {
    std::vector<fs::path> dirs;
    const char* home_data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (home_data != nullptr && *home_data == '/') dirs.emplace_back(home_data);
    else if (home != nullptr && *home != '\0') dirs.push_back(fs::path(home) / ".local" / "share");
    const char* data_dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = data_dirs != nullptr && *data_dirs != '\0' ? data_dirs : "/usr/local/share:/usr/share";
    for (auto dir : pieces(list, ':'))
        if (!dir.empty() && dir.front() == '/') dirs.emplace_back(std::string(dir));
    return dirs;
}

std::vector<InstalledApp> installed_apps(const std::vector<fs::path>& data_dirs) {
    std::vector<InstalledApp> apps;
    std::set<std::string> seen_ids;
    std::size_t walked = 0;
    for (const auto& data_dir : data_dirs) {
        fs::path root = data_dir / "applications";
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        if (ec) continue;
        for (; it != fs::recursive_directory_iterator() && walked < k_walk_limit; it.increment(ec), ++walked) {
            if (ec) break;
            const fs::path& file = it->path();
            if (file.extension() != ".desktop") continue;
            // An earlier folder's entry of the same id replaces (or hides) this one.
            if (!seen_ids.insert(desktop_file_id(file, root)).second) continue;
            auto text = read_entry_file(file);
            if (!text) continue;
            auto entry = parse_desktop_entry(*text);
            if (entry.hidden || entry.type != "Application" || trim(entry.name).empty()) continue;
            apps.push_back({std::move(entry.name), "installed program"});
        }
    }
    return apps;
}

std::vector<InstalledApp> installed_apps() { return installed_apps(xdg_data_dirs()); }

std::vector<AppShortcut> menu_shortcuts() { return {}; }

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    for (auto dir : pieces(path, ':')) {
        // An empty entry would mean the current folder, which is no install place.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(std::string(dir)) / std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace orvel::platform
