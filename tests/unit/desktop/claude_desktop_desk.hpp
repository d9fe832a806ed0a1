#pragma once
// A state whose desktop is the fake one with a scripted Claude Desktop on
// it, in virtual time: every wait of the code under test costs nothing.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/claude_desktop/window.hpp"
#include "desktop/deps.hpp"
#include "desktop/window_hands.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "support/stepping_clock.hpp"
#include "support/test_state.hpp"

namespace orvel::test {

// "Chat 0" … "Chat {count - 1}", `visible` of them shown at a time.
inline FakeClaudeScript claude_with_chats(int count, int visible = 8) {
    FakeClaudeScript script;
    script.visible_rows = visible;
    for (int i = 0; i < count; ++i) script.chats.push_back({"Chat " + std::to_string(i), ""});
    return script;
}

struct ClaudeDesk {
    explicit ClaudeDesk(FakeClaudeScript script, Settings settings = Settings{})
        : t(std::move(settings), clock), claude(fake, clock, std::move(script)) {
        t.state->desktop = fake->desktop();
        EXPECT_TRUE(t.state->settings().change(
            [&](Settings& s) { s.claude_reply_dir = (t.dir.path() / "attachments").string(); }));
    }

    DesktopDeps deps() const { return desktop_deps(t.state, hands); }
    desktop::DesktopDriver driver() const { return desktop::driver_of(deps()); }
    std::size_t count(std::string_view entry) const {
        return std::size_t(std::count(fake->input_log.begin(), fake->input_log.end(), entry));
    }

    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    std::shared_ptr<FakeDesktop> fake = FakeDesktop::make();
    TestState t;
    std::shared_ptr<desktop::WindowHands> hands = std::make_shared<desktop::WindowHands>();
    FakeClaudeDesktop claude;
};

}  // namespace orvel::test
