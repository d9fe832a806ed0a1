#pragma once
// The machine's own identifier, as text in the shape the Windows registry
// query prints it: the identifier is the last white-space-separated piece;
// and which system the machine runs.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// Fails when the identifier can't be read at all.
Result<std::string> machine_guid_text();

// Which system this build runs on, as the window names it: "windows" or
// "linux". The window words what the system does by it.
std::string_view system_name();

}  // namespace orvel::platform
