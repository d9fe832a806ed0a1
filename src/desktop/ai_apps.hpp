#pragma once
// The AI apps found on this PC, for the My AI page: not a fixed catalogue
// but every program name that contains one of the keywords, from what runs,
// what is installed, what the application menu offers and the command-line
// programs on the search path. Scanned anew on every call; blocking.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_sources.hpp"

namespace orvel {

inline constexpr std::array<std::string_view, 39> k_ai_app_keywords = {
    "claude",    "anthropic", "chatgpt",  "openai",      "copilot",    "grok",      "gemini",   "bard",
    "perplexity", "deepseek", "mistral",  "qwen",        "llama",      "ollama",    "lm studio", "lmstudio",
    "jan ai",    "msty",      "anythingllm", "gpt4all",  "koboldcpp",  "text generation", "oobabooga", "cursor",
    "windsurf",  "cody",      "tabnine",  "codeium",     "pieces",     "poe",       "you.com",  "kimi",
    "moonshot",  "chatbox",   "librechat", "openwebui",  "open webui", "sider",     "monica"};

// Names that contain a keyword but are helpers, not the app.
inline constexpr std::array<std::string_view, 6> k_ai_app_exclusions = {
    "llama cleaner", "uninstall", "readme", "documentation", "website", "help"};

struct AiApp {
    std::string id;
    std::string name;
    std::string where_found;
    bool running = false;
    std::string control;  // "full" or "send"

    bool operator==(const AiApp&) const = default;
};

// Apps found so far by id: the first that claims an id keeps it.
using AppMap = std::map<std::string, AiApp>;

// The id of a lower-cased name: every character but ASCII letters and
// digits is a separator, and the pieces are joined by "-" ("lm studio 0.3"
// gives "lm-studio-0-3").
std::string app_id(std::string_view lower);

// Offers one program name: kept when it holds a keyword and no exclusion
// word and its id is new. `running` holds the lower-cased running program
// names; the app runs when one of them begins with the name's first word.
void consider_app(AppMap& apps, const std::vector<std::string>& running, std::string_view name,
                  std::string where_found);

// What the scan reads. Each part defaults to this PC's own.
struct AppSources {
    std::function<std::vector<std::string>()> running = [] { return platform::running_program_names(); };
    std::function<std::vector<platform::InstalledApp>()> installed = [] { return platform::installed_apps(); };
    std::function<std::vector<platform::AppShortcut>()> shortcuts = platform::menu_shortcuts;
    std::function<std::optional<std::filesystem::path>(std::string_view)> on_path = platform::find_on_path;
};

// The scan: installed programs (by name; of equal names the last listed),
// then menu shortcuts (the first of a name), then `claude` and `ollama` on
// the search path; running apps first, then by name in byte order.
std::vector<AiApp> apps_on_this_pc(const AppSources& sources = {});

// The rows as the window reads them, keys in declared order.
nlohmann::ordered_json ai_apps_json(const std::vector<AiApp>& apps);

}  // namespace orvel
