#pragma once
// The command dispatcher of the window: every command the web front end
// invokes arrives here, on the shell's event loop thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "commands/command_table.hpp"
#include "commands/context.hpp"

namespace orvel {

// Runs `command` of `table` in place, or starts it as a task, and answers
// through `reply` exactly once with a JSON value or an error text. Gives false
// for a name the table doesn't hold (compared byte for byte), which it
// answers "Command {name} not found". The program's table comes from
// program/; tests may bring their own commands.
bool invoke_handler(const CommandTable& table, const CommandContext& context, const std::string& command,
                    const nlohmann::json& args, CommandReply reply);

// How `name` runs; none for a name that isn't a command of `table`.
std::optional<CommandKind> command_kind(const CommandTable& table, std::string_view name);

}  // namespace orvel
