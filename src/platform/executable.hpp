#pragma once
// What a program file of this platform looks like, for checking a download
// before it replaces the running program.

#include <string_view>

namespace orvel::platform {

// True when `head` (the file's first bytes) carries this platform's
// executable mark: "MZ" on Windows, the ELF mark on Linux.
bool has_executable_mark(std::string_view head);

}  // namespace orvel::platform
