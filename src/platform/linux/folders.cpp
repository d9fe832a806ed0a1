/*
 * Finds the user's folders from environment variables. The settings, data and cache lookups try
 * the Windows variable first, then the XDG one, then a fixed place under HOME.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <string>

namespace orvel::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so the caller goes on to its next choice.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
}

std::filesystem::path home_or_dot() {
    // Without HOME the results become relative to the working directory, such as ./.config.
    if (auto h = env_path("HOME")) return *h;
    return ".";
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    if (auto p = env_path("USERPROFILE")) return p;
    return env_path("HOME");
}

std::filesystem::path roaming_data_dir() {
    if (auto p = env_path("APPDATA")) return *p;
    if (auto p = env_path("XDG_CONFIG_HOME")) return *p;
    return home_or_dot() / ".config";
}

std::filesystem::path local_data_dir() {
    if (auto p = env_path("LOCALAPPDATA")) return *p;
    if (auto p = env_path("XDG_DATA_HOME")) return *p;
    return home_or_dot() / ".local" / "share";
}

std::optional<std::filesystem::path> runtime_dir() {
    auto p = env_path("XDG_RUNTIME_DIR");
    // A relative path is refused, and there is no fallback: callers must cope with having no such
    // folder.
    if (!p || !p->is_absolute()) return std::nullopt;
    return p;
}

std::filesystem::path cache_dir() {
    if (auto p = env_path("LOCALAPPDATA")) return *p;
    if (auto p = env_path("XDG_CACHE_HOME")) return *p;
    return home_or_dot() / ".cache";
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    // The lookup fails when, say, TMPDIR names something that isn't a folder.
    return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace orvel::platform
