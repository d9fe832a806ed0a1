/*
 * Checks how Claude Desktop's window is found or started, how text is typed into it through the
 * clipboard, and how a chat is opened in it. A scripted fake desktop stands in for the real one,
 * and a stepping clock lets waits of most of a minute pass at once while still being measured. The
 * tests go from the lowest layer up: window and clipboard calls on a driver, then a chat opened
 * through a driver taken from the application state, and last the route a phone calls.
 */
#include <gtest/gtest.h>

#include "api/guard.hpp"
#include "desktop/claude_desktop/routes.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/deps.hpp"
#include "desktop/window_hands.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "support/route_access.hpp"
#include "support/run_task.hpp"
#include "support/stepping_clock.hpp"
#include "support/test_state.hpp"

namespace orvel::desktop {
namespace {

using test::FakeClaudeDesktop;
using test::FakeClaudeScript;

// One fake desktop with its own clock and driver. Members are initialized in the order they are
// declared, and both the driver and claude are built from fake and clock, so those two have to
// stay above them.
struct Desk {
    explicit Desk(FakeClaudeScript script) : claude(fake, clock, std::move(script)) {}
    std::shared_ptr<test::FakeDesktop> fake = test::FakeDesktop::make();
    std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
    DesktopDriver driver{fake->desktop(), clock};
    FakeClaudeDesktop claude;
};

// A script where Claude isn't running yet. The window shows up the given number of milliseconds
// after the launch; -1 means that it never does.
FakeClaudeScript closed(FakeClaudeScript::Install install, std::int64_t appears_after_ms = 2000) {
    FakeClaudeScript s;
    s.install = install;
    s.open = false;
    s.appears_after_ms = appears_after_ms;
    return s;
}

TEST(EnsureClaudeWindow, FindsOrStartsClaudeDesktopInVirtualTime) {
    using I = FakeClaudeScript::Install;
    struct Case {
        const char* what;
        FakeClaudeScript script;
        StartClaude start;
        std::string error;                  // empty: the window comes back
        std::vector<std::string> launched;
        std::int64_t elapsed_ms;
    };
    const std::string local = FakeClaudeDesktop::k_local_app_data;
    FakeClaudeScript open;
    // A window that appears in time costs its own delay plus 5000 ms: 2000 gives 7000, and 45,000
    // gives 50,000. Without one the wait ends at 45,500, so a window due at 46,000 comes too late.
    // Cases that launch nothing take no time at all.
    const Case cases[] = {
        {"already open", open, StartClaude::yes, "", {}, 0},
        {"closed, not asked to start", closed(I::package), StartClaude::no, "Claude Desktop isn't open", {}, 0},
        // The lookup's trailing line break is trimmed off the app id.
        {"app package", closed(I::package, 10'000), StartClaude::yes, "", {"app Claude_pzs8sxrjxfjjc!Claude"}, 15'000},
        {"program file", closed(I::program, 2000), StartClaude::yes, "",
         {"program " + local + "\\AnthropicClaude\\claude.exe"}, 7000},
        {"not installed", closed(I::none), StartClaude::yes, "Claude Desktop isn't installed", {}, 0},
        {"never shows", closed(I::package, -1), StartClaude::yes, "Claude Desktop didn't open",
         {"app Claude_pzs8sxrjxfjjc!Claude"}, 45'500},
        {"shows after 46 s", closed(I::package, 46'000), StartClaude::yes, "Claude Desktop didn't open",
         {"app Claude_pzs8sxrjxfjjc!Claude"}, 45'500},
        {"shows at 45 s", closed(I::package, 45'000), StartClaude::yes, "", {"app Claude_pzs8sxrjxfjjc!Claude"}, 50'000},
    };
    for (const auto& c : cases) {
        // A new desk for each case, so the clock starts at zero and the list of launches is empty.
        Desk d(c.script);
        auto window = ensure_claude_window(d.driver, c.start);
        // The two fallbacks differ on purpose: if neither side had a window, 0 against 1 would
        // still fail, where equal fallbacks would pass.
        if (c.error.empty()) EXPECT_EQ(window.value_or(0), d.claude.window().value_or(1)) << c.what;
        else EXPECT_EQ(window.error(), c.error) << c.what;
        EXPECT_EQ(d.fake->launched, c.launched) << c.what;
        EXPECT_EQ(d.clock->elapsed(), c.elapsed_ms) << c.what;
    }
}

TEST(EnsureClaudeWindow, ProgramPlacesAndLaunchFailures) {
    using I = FakeClaudeScript::Install;
    {
        // A package that can't be launched falls through; only the third place exists.
        Desk d(closed(I::package));
        d.fake->launch_app_fails = true;
        d.fake->environment = {{"LOCALAPPDATA", "C:\\L"}, {"ProgramFiles", "C:\\P"}};
        d.fake->files = {"C:\\P\\Claude\\claude.exe"};
        ASSERT_TRUE(ensure_claude_window(d.driver, StartClaude::yes));
        // The failed package launch leaves no entry, so the program file is the only launch
        // recorded.
        EXPECT_EQ(d.fake->launched, std::vector<std::string>{"program C:\\P\\Claude\\claude.exe"});
    }
    {
        // Without its environment variable a place isn't tried.
        Desk d(closed(I::none));
        // These are the paths that would come out if a missing variable were treated as empty
        // text. They exist here, so trying them would start something instead of giving the error.
        d.fake->files = {"\\AnthropicClaude\\claude.exe", "\\Claude\\claude.exe"};
        EXPECT_EQ(ensure_claude_window(d.driver, StartClaude::yes).error(), k_claude_not_installed);
    }
    {
        Desk d(closed(I::package));
        // A lookup that fails isn't the same as one that finds nothing: its own error comes out,
        // not the one for Claude not being installed.
        d.fake->package_lookup_fault = "The system cannot find the file specified.";
        EXPECT_EQ(ensure_claude_window(d.driver, StartClaude::yes).error(), "The system cannot find the file specified.");
        EXPECT_TRUE(d.fake->launched.empty());
    }
}

TEST(TypeViaClipboard, PutsTheEarlierTextBackAndPassesTheResultOn) {
    Desk d(FakeClaudeScript{});
    d.fake->clipboard_text = "the person's own text";
    // The paste goes wherever the focus is, so the prompt needs it before the keys are sent.
    d.fake->focused = d.claude.prompt;
    ASSERT_TRUE(type_via_clipboard(d.driver, "hello Claude", paste_and_send));
    EXPECT_EQ(d.claude.sent, std::vector<std::string>{"hello Claude"});
    EXPECT_EQ(d.fake->clipboard_text, "the person's own text");

    // A failing sequence still gets the text back, and its error comes out unchanged.
    d.fake->input_fault = "keys blocked";
    EXPECT_EQ(type_via_clipboard(d.driver, "second", paste_and_send).error(), "keys blocked");
    EXPECT_EQ(d.fake->clipboard_text, "the person's own text");

    // Nothing to put back (a picture was there): the typed text stays.
    d.fake->input_fault.reset();
    d.fake->clipboard_text.reset();
    ASSERT_TRUE(type_via_clipboard(d.driver, "", paste_and_send));
    EXPECT_EQ(d.fake->clipboard_text, "");
    // A run with a restore writes twice, first the new text and then the earlier one, so 2 + 2 + 1
    // makes five.
    EXPECT_EQ(d.fake->clipboard_writes, 5);  // two runs with a restore, one without

    d.fake->clipboard_fault = std::string(platform::k_text_not_placed);
    bool ran = false;
    // Stands in for the paste and only notes that it ran. When the text can't be placed no key may
    // be sent, because a paste would then put whatever the clipboard held into the chat.
    auto keys = [&](const DesktopDriver&) -> Result<void> { ran = true; return {}; };
    EXPECT_EQ(type_via_clipboard(d.driver, "x", keys).error(),
              "clipboard: Could not place the specified text to the clipboard");
    EXPECT_FALSE(ran);
}

TEST(OpenInClaude, StartsClaudeAndOpensAChatOffScreen) {
    auto clock = std::make_shared<test::SteppingClock>();
    test::TestState t(Settings{}, clock);
    auto fake = test::FakeDesktop::make();
    FakeClaudeScript script = closed(FakeClaudeScript::Install::package);
    // Only four rows are visible at once, so "Chat 27" can't be reached without scrolling through
    // the list.
    script.visible_rows = 4;
    for (int i = 0; i < 30; ++i) script.chats.push_back({"Chat " + std::to_string(i), ""});
    FakeClaudeDesktop claude(fake, clock, std::move(script));
    // The script was moved into the fake above, so from here on it is changed through
    // claude.script.
    claude.script.chats.push_back({"Chat 30", ""});
    t.state->desktop = fake->desktop();
    WindowHands hands;
    // The driver comes from the application state, so the fake desktop is put there first. The
    // window hands are passed to open_in_claude directly, which is why the deps get none.
    const auto driver = driver_of(desktop_deps(t.state, nullptr));
    ASSERT_TRUE(open_in_claude(driver, hands, "Chat 27"));
    EXPECT_EQ(claude.open_chat, "Chat 27");
    EXPECT_EQ(fake->foreground, claude.window());
    EXPECT_EQ(open_in_claude(driver, hands, "Nope").error(),
              "Bad connection \u2014 couldn't reach \u201cNope\u201d just now. Try again.");
}

TEST(ClaudeStartRoute, StartedOnTheFakeAndNotInstalledOnThisSystem) {
    Runtime runtime;
    Settings settings;
    settings.access_code = "code123";
    test::TestState t(settings, std::make_shared<test::SteppingClock>());
    auto deps = desktop_deps(t.state, std::make_shared<WindowHands>());
    // The request is built by hand and given straight to the handler, with no server between them.
    http::Request request;
    request.method = "POST";
    request.path = "/v1/orvel/claude/start";
    request.headers.add("authorization", "Bearer code123");

    // This system's own desktop has no Claude Desktop to start.
    auto refused = test::run_task(runtime, post_claude_start(deps, request));
    // The handler's result is a variant. std::get throws if it holds something other than a plain
    // response, which fails the test.
    auto& answer = std::get<http::Response>(refused);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["error"]["message"], "Claude Desktop isn't installed");
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Phone asked to start Claude Desktop"});

    auto fake = test::FakeDesktop::make();
    FakeClaudeDesktop claude(fake, t.state->clock, closed(FakeClaudeScript::Install::program));
    // The deps made earlier are used again, so the route has to look up the desktop in the state
    // at each request and not keep the one it began with.
    t.state->desktop = fake->desktop();
    auto started = test::run_task(runtime, post_claude_start(deps, request));
    auto& ok = std::get<http::Response>(started);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"started":true})");
    EXPECT_TRUE(claude.window());

    // Without the authorization header the handler is run through answer_as_served, which answers
    // as the server would, and the result is 401 instead of a start.
    request.headers = {};
    http::Handler handler = [deps](http::Request r) { return post_claude_start(deps, std::move(r)); };
    auto unguarded = test::run_task(runtime, testing::answer_as_served(t.state, request, handler));
    EXPECT_EQ(std::get<http::Response>(unguarded).status, 401);
}

}  // namespace
}  // namespace orvel::desktop
