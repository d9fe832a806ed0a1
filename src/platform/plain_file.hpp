#pragma once
// Reading a file that outside input names, without following a link: only a
// regular file that is itself at that path is read.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace orvel::platform {

// The bytes of the regular file at `path`. Fails with the system's text when
// the last part of the path is a symbolic link (it is never followed), with
// "not a regular file" for a folder, device or pipe, and with "larger than
// {limit} bytes" past `limit`.
Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace orvel::platform
