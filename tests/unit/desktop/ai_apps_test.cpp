// The scan for AI apps: which names count, their ids, which source wins,
// whether they run and how they are ordered — over stand-in sources.

#include <gtest/gtest.h>

#include "desktop/ai_apps.hpp"

namespace orvel {
namespace {

using platform::AppShortcut;
using platform::InstalledApp;

// Each run of characters other than a to z and digits becomes one hyphen, with none left at the
// ends. So the two bytes of "é" in "claudeéx" give a single hyphen, the "ü" of "über" vanishes,
// and a name of dots alone has an empty id.
TEST(AiApps, IdsOfNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude code", "claude-code"},
        {"lm studio 0.3", "lm-studio-0-3"},
        {"--chat__gpt--", "chat-gpt"},
        {"über claude", "ber-claude"},
        {"claude\xc3\xa9x", "claude-x"},
        {"...", ""},
    };
    for (const auto& [lower, id] : cases) EXPECT_EQ(app_id(lower), id) << lower;
}

TEST(AiApps, WhichNamesAreKept) {
    // "Microsoft Copilot" counts as running because its first word, "microsoft", begins
    // "microsoftedge.exe", although that is another program. "LM STUDIO" does not, as nothing here
    // begins with "lm".
    const std::vector<std::string> running = {"image name", "claude", "microsoftedge.exe", "ollama serve"};
    struct Case {
        std::string name;
        bool kept;
        bool running = false;
    };
    const std::vector<Case> cases = {
        {"Claude", true, true},
        {"Llama Cleaner", false},          // an exclusion beats the keyword "llama"
        {"Claude Uninstaller", false},     // "uninstall"
        {"Cursor Help", false},
        {"Notepad", false},                // no keyword
        {"Microsoft Copilot", true, true},  // its first word begins a running name
        {"LM STUDIO", true},
        {"Ollama", true, true},
        {"you.com", true},
    };
    for (const auto& c : cases) {
        // A fresh map for each row, so its size of 0 or 1 tells whether this one name was kept.
        AppMap apps;
        consider_app(apps, running, c.name, "installed program");
        ASSERT_EQ(apps.size(), c.kept ? 1u : 0u) << c.name;
        if (!c.kept) continue;
        const auto& app = apps.begin()->second;
        EXPECT_EQ(app.name, c.name);
        EXPECT_EQ(app.running, c.running) << c.name;
        // consider_app() leaves the control empty; in the finished scan below, running apps have
        // "send" and the others "full".
        EXPECT_EQ(app.control, "");
    }
    // The first claimant of an id keeps it.
    AppMap apps;
    consider_app(apps, running, "Claude", "first");
    consider_app(apps, running, "claude", "second");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps.at("claude").where_found, "first");
}

struct StandIns {
    std::vector<std::string> running;
    std::vector<InstalledApp> installed;
    std::vector<AppShortcut> shortcuts;
    std::map<std::string, std::filesystem::path> on_path;

    AppSources sources() const {
        AppSources s;
        // These functions capture copies, so they go on working whatever later happens to the
        // StandIns they came from.
        s.running = [r = running] { return r; };
        s.installed = [i = installed] { return i; };
        s.shortcuts = [sc = shortcuts] { return sc; };
        s.on_path = [p = on_path](std::string_view name) -> std::optional<std::filesystem::path> {
            auto found = p.find(std::string(name));
            if (found == p.end()) return std::nullopt;
            return found->second;
        };
        return s;
    }
};

TEST(AiApps, TheScanOffersInstalledThenShortcutsThenCommandLinePrograms) {
    // Covers the clashes between sources. "Claude" and "claude" share one id, and the installed
    // program beats the shortcut of that name. Of two "Cursor" shortcuts the first is kept. The
    // command "claude" gets its own id, "claude-code", so it stands beside the desktop app, while
    // the command "ollama" loses to its shortcut. Running apps come first, and names are in order
    // within both groups.
    StandIns pc;
    pc.running = {"cursor", "chatgpt"};
    pc.installed = {{"claude", "installed program"},
                    {"ChatGPT", "installed program"},
                    {"ChatGPT", "Microsoft Store app"},  // the later of equal names counts
                    {"Claude", "installed program"},
                    {"Paint", "installed program"}};
    pc.shortcuts = {{"Claude", "/menu/Claude.lnk"},
                    {"Cursor", "/menu/a/Cursor.lnk"},
                    {"Cursor", "/menu/b/Cursor.lnk"},
                    {"Ollama", "/menu/Ollama.lnk"}};
    pc.on_path = {{"claude", "/bin1/claude"}, {"ollama", "/bin2/ollama"}};

    auto apps = apps_on_this_pc(pc.sources());
    const std::vector<AiApp> expected = {
        {"chatgpt", "ChatGPT", "Microsoft Store app", true, "send"},
        {"cursor", "Cursor", "/menu/a/Cursor.lnk", true, "send"},
        {"claude", "Claude", "installed program", false, "full"},
        {"claude-code", "Claude Code", "/bin1/claude", false, "full"},
        {"ollama", "Ollama", "/menu/Ollama.lnk", false, "full"},
    };
    EXPECT_EQ(apps, expected);

    // Comparing the exact text also pins the order of the fields, which is not alphabetical.
    EXPECT_EQ(ai_apps_json({expected[0]}).dump(),
              R"([{"id":"chatgpt","name":"ChatGPT","where_found":"Microsoft Store app","running":true,"control":"send"}])");
}

TEST(AiApps, NothingFoundIsAnEmptyList) {
    StandIns pc;
    EXPECT_TRUE(apps_on_this_pc(pc.sources()).empty());
    EXPECT_EQ(ai_apps_json({}).dump(), "[]");
}

}  // namespace
}  // namespace orvel
