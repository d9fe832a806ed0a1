// The window's command table: one line per command module. A name no module
// adds answers "not found" like any unknown name.

#include "program/commands.hpp"

#include "commands/ask_commands.hpp"
#include "commands/chat_commands.hpp"
#include "commands/inline_commands.hpp"
#include "commands/link_commands.hpp"
#include "commands/picker_commands.hpp"
#include "commands/quick_commands.hpp"
#include "commands/slow_commands.hpp"
#include "commands/state_commands.hpp"

namespace orvel {

CommandTable program_commands() {
    CommandTable table;
    add_state_commands(table);
    add_inline_commands(table);
    add_quick_commands(table);
    add_link_commands(table);
    add_chat_commands(table);
    add_picker_commands(table);
    add_slow_commands(table);
    add_ask_commands(table);
    return table;
}

}  // namespace orvel
