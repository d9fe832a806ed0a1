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

// Runs `command` in place, or starts it as a task, and answers through
// `reply` exactly once with a JSON value or an error text. Gives false for a
// name this program doesn't answer (compared byte for byte), which it
// answers "Command {name} not found".
bool invoke_handler(const CommandContext& context, const std::string& command, const nlohmann::json& args,
                    CommandReply reply);

// The same over another table (tests bring their own commands).
bool dispatch_command(const CommandTable& table, const CommandContext& context, const std::string& command,
                      const nlohmann::json& args, CommandReply reply);

// How `name` runs; none for a name that isn't a command.
std::optional<CommandKind> command_kind(std::string_view name);

}  // namespace orvel
