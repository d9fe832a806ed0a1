#pragma once
// Files the tools save under names of their own choosing never replace a file
// that is already there: a taken name gets "-2", "-3", … before its extension.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace orvel::tools {

// Creates `folder` (with its parents) and in it a new empty file named `name`,
// or the first of "stem-2.ext", "stem-3.ext", … that is free; creating it is
// what claims the name, so two savers never get the same one. Gives its path
// or the system's text.
Result<std::filesystem::path> claim_new_file(const std::filesystem::path& folder, std::string_view name);

// Claims a new file as above and writes `bytes` into it; a failed write
// leaves nothing behind.
Result<std::filesystem::path> save_new_file(const std::filesystem::path& folder, std::string_view name,
                                            std::string_view bytes);

}  // namespace orvel::tools
