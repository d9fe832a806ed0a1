#pragma once
// The media type a file is sent with, from its name alone.

#include <string>
#include <string_view>

namespace orvel {

// The media type of a file, from its name; "application/octet-stream" for
// anything not in the table. Never fails.
std::string mime_for_extension(std::string_view name);

}  // namespace orvel
