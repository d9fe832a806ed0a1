#pragma once
// The folder browser with which the phone picks where Claude Code works for
// it (the setting `claude_cli_dir`). Blocking file-system code.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel {

struct FolderChoice {
    std::string name;
    std::string path;
};

// The real sub-folders of `dir` in listing order: no links or junctions, no
// names beginning with "." or "$"; none when it can't be listed.
std::vector<FolderChoice> visible_subfolders(const std::string& dir);

// {"chosen", "folders", "parent", "path"}: with an empty (trimmed) `path` the
// places to start from, otherwise the sub-folders of `path` by name without
// regard to case. `chosen` is the setting as given.
nlohmann::json cli_folder_choices(const std::string& path, const std::string& chosen);

}  // namespace orvel
