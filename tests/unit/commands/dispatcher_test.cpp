#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app_config.hpp"
#include "commands/context.hpp"
#include "commands/dispatcher.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

TEST(Dispatcher, EveryCommandAnswersNotFoundForNow) {
    test::TestState t;
    Runtime runtime(1);
    HeadlessShell shell(ShellParts{app_context()});
    CommandContext context{t.state, runtime, shell};
    for (std::string name : {"get_state", "set_autostart", "", "Command", "ping pong"}) {
        std::optional<Result<nlohmann::json>> answer;
        invoke_handler(context, name, nlohmann::json::object(), [&](Result<nlohmann::json> r) { answer = r; });
        ASSERT_TRUE(answer.has_value()) << name;
        ASSERT_FALSE(*answer) << name;
        EXPECT_EQ(answer->error(), "Command " + name + " not found");
    }
}

}  // namespace
}  // namespace orvel
