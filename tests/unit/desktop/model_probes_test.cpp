// The model refresh asking this PC's Claude apps through the probes the
// set-up step puts in: the fake Claude Desktop's sidebar is counted and the
// fake `claude` is asked for its version.

#include <gtest/gtest.h>

#include "backends/deps.hpp"
#include "backends/models.hpp"
#include "desktop/model_probes.hpp"
#include "support/fake_claude.hpp"
#include "support/run_task.hpp"
#include "unit/desktop/claude_desktop_desk.hpp"

namespace orvel::desktop {
namespace {

using Statuses = std::map<std::string, std::string>;

Settings claude_only() {
    Settings settings;
    settings.use_chatgpt = settings.use_openai = settings.use_ollama = false;
    return settings;
}

void refresh(std::shared_ptr<AppState> state) {
    state->claude_probes = claude_model_probes(state->desktop, state->clock);
    Runtime runtime{1};
    test::run_task(runtime, refresh_model_list(backend_deps(std::move(state))));
}

TEST(ClaudeModelProbes, CountTheSidebarAndAskClaudeCodeForItsVersion) {
    test::ClaudeDesk desk(test::claude_with_chats(3), claude_only());
    test::FakeClaude claude;
    refresh(desk.t.state);

    EXPECT_EQ(desk.t.state->models().backend_statuses(),
              (Statuses{{"chatgpt", "Off"},
                        {"claude-cli", "4 models"},
                        {"claude-desktop", "3 chats (shown in the phone's Zerezi Rideri)"},
                        {"ollama", "Off"},
                        {"openai", "Off"}}));
    std::vector<std::string> ids;
    for (const auto& entry : desk.t.state->models().list()) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-cli/fable", "claude-cli/opus", "claude-cli/sonnet",
                                             "claude-cli/haiku"}));
    auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], nlohmann::json::array({"--version"}));
    // Only read: nothing was clicked or typed on the desktop.
    EXPECT_TRUE(desk.fake->input_log.empty());
}

TEST(ClaudeModelProbes, NeitherAppOnThisPc) {
    test::FakeClaudeScript closed;
    closed.open = false;
    test::ClaudeDesk desk(closed, claude_only());
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().c_str());
    refresh(desk.t.state);

    auto statuses = desk.t.state->models().backend_statuses();
    EXPECT_EQ(statuses["claude-desktop"], "Claude Desktop isn't open");
    EXPECT_EQ(statuses["claude-cli"], "Off");
    EXPECT_TRUE(desk.t.state->models().list().empty());
}

}  // namespace
}  // namespace orvel::desktop
