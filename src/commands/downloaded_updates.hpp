#pragma once
// The update files this run downloaded. Installing swaps the running program
// for a file, so the window may install only a file that the program itself
// fetched, never a path that the page names.

#include <filesystem>
#include <memory>
#include <set>

#include "core/guarded.hpp"

namespace orvel {

class DownloadedUpdates {
public:
    void remember(const std::filesystem::path& path) {
        m_paths.with([&](auto& paths) { paths.insert(path.lexically_normal()); });
    }
    bool contains(const std::filesystem::path& path) const {
        return m_paths.with([&](const auto& paths) { return paths.count(path.lexically_normal()) > 0; });
    }

private:
    Guarded<std::set<std::filesystem::path>> m_paths;
};

}  // namespace orvel
