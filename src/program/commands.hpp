#pragma once
// The window's command table: every command module adds its own.

#include "commands/command_table.hpp"

namespace orvel {

// Every command the window may invoke, by name.
CommandTable program_commands();

}  // namespace orvel
