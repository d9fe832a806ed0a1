#pragma once
// The window's whole command table, as the program assembles it: for tests of
// the commands and the dispatcher, which call commands as the window does.

#include "program/commands.hpp"

namespace orvel::testing {

inline CommandTable program_commands() { return orvel::program_commands(); }

}  // namespace orvel::testing
