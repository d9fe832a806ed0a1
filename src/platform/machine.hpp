#pragma once
// The machine's own identifier, as text in the shape the Windows registry
// query prints it: the identifier is the last white-space-separated piece.

#include <string>

#include "core/result.hpp"

namespace orvel::platform {

// Fails when the identifier can't be read at all.
Result<std::string> machine_guid_text();

}  // namespace orvel::platform
