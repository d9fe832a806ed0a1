#pragma once
// What a program file of this platform looks like, for checking a download
// before it replaces the running program.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// True when `head` (the file's first bytes) carries this platform's
// executable mark: "MZ" on Windows, the ELF mark on Linux.
bool has_executable_mark(std::string_view head);

// Whether `candidate` comes from the same publisher as `running`: on Windows
// both must carry valid code signatures of one publisher. Linux programs carry
// no such signature; there the update relies on https alone and this passes.
Result<void> check_same_publisher(const std::filesystem::path& candidate, const std::filesystem::path& running);

}  // namespace orvel::platform
