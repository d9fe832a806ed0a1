#pragma once
// The window's commands whose wrapper only starts a task of another module:
// sign-ins, finding, linking and sending files to PCs, and the pairing
// e-mail; and where the files other PCs send arrive.

#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_link_commands(CommandTable& table);

}  // namespace orvel
