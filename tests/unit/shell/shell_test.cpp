#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app_config.hpp"
#include "shell/headless/headless_shell.hpp"

namespace orvel {
namespace {

TEST(ShellCommands, ShellOperationsAreRefusedAndApplicationCommandsPassOn) {
    std::vector<std::string> passed_on;
    ShellParts parts{app_context()};
    parts.on_command = [&](Shell&, const std::string& command, const nlohmann::json&, CommandReply reply) {
        passed_on.push_back(command);
        reply(nlohmann::json("ok"));
    };
    HeadlessShell shell(std::move(parts));
    struct Case {
        std::string command;
        std::optional<std::string> refusal;
    } cases[] = {
        {"plugin:window|hide", "Command plugin:window|hide not allowed by ACL"},
        {"plugin:autostart|enable", "Command plugin:autostart|enable not allowed by ACL"},
        {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
        {"get_state", std::nullopt},
        {"set_autostart", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Result<nlohmann::json>> answer;
        shell.dispatch_command(c.command, nlohmann::json::object(), [&](Result<nlohmann::json> r) { answer = r; });
        ASSERT_TRUE(answer.has_value()) << c.command;
        if (c.refusal) {
            ASSERT_FALSE(*answer) << c.command;
            EXPECT_EQ(answer->error(), *c.refusal);
        } else {
            EXPECT_TRUE(*answer) << c.command;
        }
    }
    EXPECT_EQ(passed_on, (std::vector<std::string>{"get_state", "set_autostart"}));
}

}  // namespace
}  // namespace orvel
