#pragma once
// Ending running programs by name, as a person would in a task manager: every
// copy of one program that this user runs, and nothing else.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

// The file name of a program called `stem` on this platform: "ollama.exe" on
// Windows, "ollama" on Linux.
std::string program_file_name(std::string_view stem);

// Asks every process of the current user whose executable file name is
// exactly `file_name` (no pattern, no prefix) to end, and waits for none of
// them. Gives how many were asked; fails when the process list can't be read.
Result<std::size_t> end_programs_named(std::string_view file_name);

}  // namespace orvel::platform
