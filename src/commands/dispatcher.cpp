#include "commands/dispatcher.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

namespace orvel {
namespace {

using Command = std::function<void(const CommandContext&, const nlohmann::json& args, CommandReply reply)>;

// The window's commands by name; each joins as its module is built.
const std::map<std::string, Command, std::less<>>& command_table() {
    static const std::map<std::string, Command, std::less<>> table;
    return table;
}

}  // namespace

void invoke_handler(const CommandContext& context, const std::string& command, const nlohmann::json& args,
                    CommandReply reply) {
    const auto& table = command_table();
    auto found = table.find(command);
    if (found == table.end()) {
        reply(fail(fmt::format("Command {} not found", command)));
        return;
    }
    found->second(context, args, std::move(reply));
}

}  // namespace orvel
