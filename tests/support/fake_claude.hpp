#pragma once
// The fake `claude` program first on PATH for one test, with its calls read
// back from its log; and a home made of temporary folders, with USERPROFILE,
// HOME, APPDATA and LOCALAPPDATA pointing into it as the test chooses.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace orvel::test {

class FakeClaude {
public:
    FakeClaude()
        : m_log(m_dir.path() / "calls.jsonl"),
          m_path_env("PATH", (m_dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str()),
          m_log_env("FAKE_CLAUDE_LOG", m_log.c_str()) {
        std::filesystem::create_symlink(ORVEL_FAKE_CLAUDE, m_dir.path() / "claude");
    }

    // Every finished call as the fake recorded it, in the order they ended.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> all;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) all.push_back(nlohmann::json::parse(line));
        return all;
    }

    // Waits (bounded) until `count` calls have ended, and gives them.
    std::vector<nlohmann::json> wait_calls(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto all = calls();
        while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            all = calls();
        }
        return all;
    }

private:
    TempDir m_dir;
    std::filesystem::path m_log;
    ScopedEnv m_path_env;
    ScopedEnv m_log_env;
};

// A temporary folder whose path has no hyphen, so the project folder name
// Claude Code makes of it ("/" turned into "-") decodes back to it.
class PlainFolder {
public:
    PlainFolder() {
        static std::atomic<int> counter{0};
        m_path = std::filesystem::temp_directory_path() /
                 ("orveltest" + std::to_string(::getpid()) + "x" + std::to_string(counter++));
        std::filesystem::create_directories(m_path);
    }
    ~PlainFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    PlainFolder(const PlainFolder&) = delete;
    PlainFolder& operator=(const PlainFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    // The name of its project folder under Claude Code's projects folder.
    std::string project_name() const {
        std::string name = m_path.string();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

private:
    std::filesystem::path m_path;
};

// The environment variables that locate Claude's folders, each set to a
// folder under one temporary root (created) or unset.
struct HomeShape {
    const char* userprofile = nullptr;
    const char* home = nullptr;
    const char* appdata = nullptr;
    const char* localappdata = nullptr;
};

inline constexpr HomeShape k_windows_home{"Users/me", nullptr, "Users/me/AppData/Roaming", "Users/me/AppData/Local"};
inline constexpr HomeShape k_linux_home{nullptr, "home/me", nullptr, nullptr};

class ClaudeHome {
public:
    explicit ClaudeHome(const HomeShape& shape)
        : m_userprofile("USERPROFILE", folder(shape.userprofile)),
          m_home("HOME", folder(shape.home)),
          m_appdata("APPDATA", folder(shape.appdata)),
          m_localappdata("LOCALAPPDATA", folder(shape.localappdata)) {}

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path at(const std::string& relative) const { return m_root.path() / relative; }

    // Makes the folder `relative` (and its parents) and gives its path.
    std::filesystem::path make(const std::string& relative) const {
        std::filesystem::create_directories(at(relative));
        return at(relative);
    }
    // Writes `text` to the file `relative`, making its folders.
    std::filesystem::path write(const std::string& relative, const std::string& text) const {
        std::filesystem::create_directories(at(relative).parent_path());
        std::ofstream(at(relative), std::ios::binary) << text;
        return at(relative);
    }

private:
    const char* folder(const char* relative) {
        if (relative == nullptr) return nullptr;
        m_values.push_back((m_root.path() / relative).string());
        std::filesystem::create_directories(m_values.back());
        return m_values.back().c_str();
    }

    TempDir m_root;
    // Reserved so the texts handed to the environment don't move.
    std::vector<std::string> m_values = [] {
        std::vector<std::string> v;
        v.reserve(4);
        return v;
    }();
    ScopedEnv m_userprofile, m_home, m_appdata, m_localappdata;
};

}  // namespace orvel::test
