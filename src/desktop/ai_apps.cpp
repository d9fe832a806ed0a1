/*
 * Gathers program names from several sources and passes each through consider_app, which filters
 * by keyword, derives an id and keeps the first claim on it. apps_on_this_pc reads the running
 * names once, then offers installed programs, menu shortcuts and command-line programs in that
 * order, so the earlier source decides the name and where_found of an app that several report.
 * What is left gets its control level and is sorted; ai_apps_json turns the list into rows.
 */
#include "desktop/ai_apps.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "platform/unicode.hpp"

namespace orvel {
namespace {

// A plain substring search without word boundaries: "poe" is also found in "poem".
bool contains_any(std::string_view text, const auto& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Spelled out because std::isalnum depends on the C locale and is undefined for negative chars,
// which the bytes of non-ASCII characters can be.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An app named "Microsoft Copilot" counts as running when any program whose
// name begins with "microsoft" runs: program names rarely hold the whole name.
bool is_running(const std::vector<std::string>& running, const std::string& lower) {
    // Must outlive `first`, which is a view into its first element.
    auto words = split_white_space(lower);
    std::string_view first = words.empty() ? std::string_view(lower) : std::string_view(words.front());
    return std::any_of(running.begin(), running.end(), [&](const std::string& r) { return r.starts_with(first); });
}

void offer_installed(AppMap& apps, const std::vector<std::string>& running, std::vector<platform::InstalledApp> rows) {
    // The sort has to be stable: the loop below takes the last of equal names, which is the last
    // listed only if their order is kept.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Of equal names the last listed counts (a Store app over a program).
        if (i + 1 < rows.size() && rows[i + 1].name == rows[i].name) continue;
        consider_app(apps, running, rows[i].name, rows[i].kind);
    }
}

void offer_shortcuts(AppMap& apps, const std::vector<std::string>& running,
                     const std::vector<platform::AppShortcut>& shortcuts) {
    std::map<std::string, std::filesystem::path> first_of_name;
    // emplace leaves an existing entry alone, so the first location of a name stays.
    for (const auto& s : shortcuts) first_of_name.emplace(s.name, s.location);
    for (const auto& [name, location] : first_of_name) consider_app(apps, running, name, location.string());
}

void offer_command_line_programs(AppMap& apps, const std::vector<std::string>& running, const AppSources& sources) {
    const std::pair<std::string_view, std::string_view> programs[] = {{"claude", "Claude Code"}, {"ollama", "Ollama"}};
    for (const auto& [program, name] : programs) {
        if (auto found = sources.on_path(program)) consider_app(apps, running, name, found->string());
    }
}

}  // namespace

std::string app_id(std::string_view lower) {
    std::string id;
    bool separator = false;
    for (char c : lower) {
        if (!is_ascii_alnum(c)) {
            separator = true;
            continue;
        }
        // Written only once another letter or digit follows, so runs collapse and the ends stay
        // bare: "(lm  studio)" gives "lm-studio".
        if (separator && !id.empty()) id += '-';
        separator = false;
        id += c;
    }
    return id;
}

void consider_app(AppMap& apps, const std::vector<std::string>& running, std::string_view name,
                  std::string where_found) {
    std::string lower = platform::lower_unicode(name);
    // Exclusions beat keywords: "uninstall claude" is dropped although it holds "claude".
    if (contains_any(lower, k_ai_app_exclusions)) return;
    if (!contains_any(lower, k_ai_app_keywords)) return;
    std::string id = app_id(lower);
    // Different names can meet in one id: "LM Studio" and "LM-Studio" both give "lm-studio", and
    // the later one is dropped.
    if (id.empty() || apps.contains(id)) return;
    AiApp app{id, std::string(name), std::move(where_found), is_running(running, lower), {}};
    apps.emplace(std::move(id), std::move(app));
}

std::vector<AiApp> apps_on_this_pc(const AppSources& sources) {
    AppMap apps;
    auto running = sources.running();
    offer_installed(apps, running, sources.installed());
    offer_shortcuts(apps, running, sources.shortcuts());
    offer_command_line_programs(apps, running, sources);
    std::vector<AiApp> list;
    for (auto& [id, app] : apps) {
        // Read from the name before the app is moved into the list.
        std::string lower = platform::lower_unicode(app.name);
        bool drivable = lower.find("claude") != std::string::npos || lower.find("ollama") != std::string::npos;
        app.control = drivable ? "full" : "send";
        list.push_back(std::move(app));
    }
    std::stable_sort(list.begin(), list.end(), [](const AiApp& a, const AiApp& b) {
        if (a.running != b.running) return a.running;
        return a.name < b.name;
    });
    return list;
}

nlohmann::ordered_json ai_apps_json(const std::vector<AiApp>& apps) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& app : apps) {
        nlohmann::ordered_json row;
        row["id"] = app.id;
        row["name"] = app.name;
        row["where_found"] = app.where_found;
        row["running"] = app.running;
        row["control"] = app.control;
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace orvel
