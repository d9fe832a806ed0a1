#pragma once
// A store file that exists but can't be read is renamed out of the way, so
// the next write starts afresh without destroying what was there.

#include <filesystem>

namespace orvel {

class AppState;

// Renames `path` to "{path}.unreadable-{ms}" and logs it as an error, or logs
// why it couldn't be renamed.
void keep_unreadable_aside(AppState& state, const std::filesystem::path& path);

}  // namespace orvel
