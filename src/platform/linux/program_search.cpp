/*
 * Reads PATH from the environment and splits a string of that form into folders, keeping their
 * order.
 */
#include "platform/program_search.hpp"

#include <cstdlib>

namespace orvel::platform {

std::string program_search_path() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? value : "";
}

std::vector<std::filesystem::path> search_path_folders(std::string_view path_value) {
    std::vector<std::filesystem::path> folders;
    std::size_t start = 0;
    // Runs once more when start equals the size, so "/bin:" ends cleanly after one folder; empty
    // entries are skipped.
    while (start <= path_value.size()) {
        auto end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        if (end > start) folders.emplace_back(std::string(path_value.substr(start, end - start)));
        start = end + 1;
    }
    return folders;
}

}  // namespace orvel::platform
