#pragma once
// Opening links, files and folders with the user's default programs.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// A link with a scheme ("https://…", "mailto:…").
Result<void> open_url(std::string_view url);

// A file or folder that exists.
Result<void> open_path(const std::filesystem::path& path);

}  // namespace orvel::platform
