#pragma once
// The arguments this process was started with, as the system keeps them.

#include <string>
#include <vector>

namespace orvel::platform {

// Every argument after the program's own name.
std::vector<std::string> command_line_args();

}  // namespace orvel::platform
