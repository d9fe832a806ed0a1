#pragma once
// The command dispatcher of the window: every command the web front end
// invokes arrives here, on the shell's event loop thread.

#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "commands/context.hpp"

namespace orvel {

// Runs `command` (or starts it as a task) and answers through `reply` with a
// JSON value or an error text. An unknown name answers "Command {name} not found".
void invoke_handler(const CommandContext& context, const std::string& command, const nlohmann::json& args,
                    CommandReply reply);

}  // namespace orvel
