// The sidebar's chat list and rename, and the controls (new chat, stop,
// choices, the question Claude asks, usage), against the scripted Claude
// Desktop in virtual time.

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "desktop/claude_desktop/controls.hpp"
#include "desktop/claude_desktop/sidebar.hpp"
#include "unit/desktop/claude_desktop_desk.hpp"

namespace orvel::desktop {
namespace {

using test::ClaudeDesk;
using test::FakeClaudeScript;

// The tests here write a FakeClaudeScript, build a ClaudeDesk from it, call a sidebar or controls
// function through d.driver(), and compare the result with what the fake recorded: keys and
// buttons pressed, texts sent, the open chat, log lines. The script has to be complete before the
// desk is built; later changes go through d.claude.script. Table loops build a new desk per case,
// so nothing recorded leaks into the next one. In the tables an empty `error` means the call has
// to succeed. Waiting happens on d.clock, so long delays cost no real time.
TEST(ClaudeChatList, ReadsTitlesAndStatusesOnceTheSidebarShows) {
    FakeClaudeScript script;
    script.chats = {{"Plan", "Running"}, {"Notes", ""}, {"Draft", "Needs input"}};
    {
        ClaudeDesk d(script);
        auto list = claude_chat_list(d.driver());
        ASSERT_TRUE(list);
        EXPECT_EQ(*list, (std::vector<SidebarChat>{{"Plan", "Running"}, {"Notes", ""}, {"Draft", "Needs input"}}));
        // A list that is already drawn has to come back from the first reading, without a single
        // wait.
        EXPECT_EQ(d.clock->elapsed(), 0);
    }
    // The sidebar stays empty for `empty_ms`. The pair 1500 and 1501 pins the edge: one
    // millisecond more and the last reading still finds nothing, which gives k_no_chat_list.
    struct Case {
        std::int64_t empty_ms;
        bool open;
        std::string error;
    };
    const Case cases[] = {
        {1500, true, ""},  // drawn by the second reading
        {1501, true, std::string(k_no_chat_list)},
        {0, false, "Claude Desktop isn't open"},
    };
    for (const auto& c : cases) {
        auto s = script;
        s.sidebar_empty_ms = c.empty_ms;
        s.open = c.open;
        ClaudeDesk d(s);
        auto list = claude_chat_list(d.driver());
        // A failed reading counts as an empty list here, so it shows up as size 0 against 3
        // instead of reading a value that isn't there.
        if (c.error.empty()) EXPECT_EQ(list.value_or(std::vector<SidebarChat>{}).size(), 3u) << c.empty_ms;
        else EXPECT_EQ(list.error(), c.error) << c.empty_ms;
    }
}

TEST(RenameClaudeChat, TypesTheTrimmedNameThroughTheMenu) {
    // `takes_on` is the number of the rename attempt that the fake accepts, and 0 means it accepts
    // none. Renaming "Chat 2" to its own title still succeeds with 0, because the wanted title is
    // already in the sidebar.
    struct Case {
        const char* what;
        std::int64_t menu_delay_ms;
        int takes_on;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"at once", 0, 1, "  New name \n", ""},
        // Ten tries 400 ms apart: a menu shown after 3.9 s is still caught.
        {"a late menu", 3900, 1, "New name", ""},
        {"a menu too late", 4100, 1, "New name", "couldn't find \u201cRename\u201d in Claude Desktop"},
        {"a name that doesn't take", 0, 0, "New name", std::string(k_name_not_taken)},
        {"to its own title", 0, 0, "Chat 2", ""},
        {"an empty name", 0, 1, " \t", "give it a name"},
        {"a chat that isn't there", 0, 1, "x", "Bad connection \u2014 couldn't reach \u201cChat 99\u201d just now. Try again."},
    };
    for (const auto& c : cases) {
        auto script = test::claude_with_chats(12, 5);
        script.menu_delay_ms = c.menu_delay_ms;
        script.rename_takes_on = c.takes_on;
        ClaudeDesk d(script);
        // "Chat 99" is not in the sidebar, so that case fails before a menu matters. Titles count
        // from 0, which is why "Chat 2" is chats[2] below. The std::string around the literals
        // makes this compare the text and not two pointers.
        std::string chat = std::string(c.what) == std::string("a chat that isn't there") ? "Chat 99" : "Chat 2";
        auto renamed = rename_claude_chat(d.driver(), *d.hands, chat, c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(renamed) << c.what << ": " << renamed.error();
            // The title is stored without the blanks around it: "  New name \n" ends up as "New
            // name".
            EXPECT_EQ(d.claude.script.chats[2].title, trim(c.name)) << c.what;
        } else {
            EXPECT_EQ(renamed.error(), c.error) << c.what;
        }
    }
    // A menu that never shows its Rename item is closed again.
    auto script = test::claude_with_chats(3);
    // A minute is far longer than the search for the menu item lasts, so the rename has to give
    // up.
    script.menu_delay_ms = 60'000;
    ClaudeDesk d(script);
    ASSERT_FALSE(rename_claude_chat(d.driver(), *d.hands, "Chat 1", "x"));
    // Exactly one Escape: an open menu left behind would lie over the window for whatever is done
    // next, and nothing else may be pressed on the way out.
    EXPECT_EQ(d.claude.pressed, std::vector<std::string>{"Escape"});
}

// The phone's rename wraps the plain one: after a failed attempt it looks whether the sidebar
// shows the new name by now, and tries once more if it doesn't. With `takes_on` 0 it stops at two
// attempts and passes on the error.
TEST(RenameChatForPhone, ChecksBeforeRenamingASecondTime) {
    struct Case {
        int takes_on;
        int attempts;
        std::string error;
    };
    const Case cases[] = {
        {1, 1, ""},
        {2, 2, ""},  // the sidebar takes the name only on the second attempt
        {0, 2, std::string(k_name_not_taken)},
    };
    for (const auto& c : cases) {
        auto script = test::claude_with_chats(4);
        script.rename_takes_on = c.takes_on;
        ClaudeDesk d(script);
        auto renamed = rename_chat_for_phone(d.driver(), *d.hands, d.t.state->log(), "Chat 1", " Renamed ");
        EXPECT_EQ(d.claude.rename_attempts, c.attempts) << c.takes_on;
        if (c.error.empty()) {
            ASSERT_TRUE(renamed) << renamed.error();
            // The log line carries the trimmed name, "Renamed" for " Renamed ", and is written
            // once even when it took two attempts.
            EXPECT_EQ(d.t.lines("info"),
                      std::vector<std::string>{"Renamed \u201cChat 1\u201d to \u201cRenamed\u201d in Claude Desktop from the phone"});
        } else {
            EXPECT_EQ(renamed.error(), c.error);
            EXPECT_TRUE(d.t.lines("info").empty());
        }
    }
    // The first attempt's checks ran out, but the name took a moment later:
    // no second attempt.
    auto script = test::claude_with_chats(4);
    // The fake refuses the typed name, so the title can change only through the hook below.
    script.rename_takes_on = 0;
    ClaudeDesk d(script);
    // The windows are listed next when the phone's rename looks for Claude
    // Desktop again after the first attempt.
    d.fake->before_listing = [&, earlier = d.fake->before_listing] {
        if (earlier) earlier();
        if (d.claude.rename_attempts == 1) d.claude.script.chats[1].title = "Late";
    };
    ASSERT_TRUE(rename_chat_for_phone(d.driver(), *d.hands, d.t.state->log(), "Chat 1", "Late"));
    // A count of 1 shows that the success came from looking again and not from typing the name
    // twice.
    EXPECT_EQ(d.claude.rename_attempts, 1);
}

// A named chat is opened first, then a stop button is looked for under several labels, and Escape
// is the fallback. The log tells the two ways apart by its "(Escape)" ending.
TEST(StopClaude, PressesAStopButtonElseEscape) {
    // An empty `stop_label` means the window has no stop button, and an empty `chat` means the one
    // on screen. `pressed` is a button's label or a key's name, since the fake keeps both in one
    // list.
    struct Case {
        const char* what;
        std::string stop_label;
        std::string chat;
        std::string pressed;
        std::string log;
        std::string error;
    };
    const Case cases[] = {
        {"in the chat on screen", "Stop response", "", "Stop response",
         "Stopped Claude in \u201c\u201d from the phone", ""},
        {"the third label", "Stop generating", "Chat 7", "Stop generating",
         "Stopped Claude in \u201cChat 7\u201d from the phone", ""},
        {"no stop button", "", "Chat 1", "Escape", "Stopped Claude in \u201cChat 1\u201d from the phone (Escape)", ""},
        {"a chat that isn't there", "Stop", "Nope", "", "",
         "Bad connection \u2014 couldn't reach \u201cNope\u201d just now. Try again."},
    };
    for (const auto& c : cases) {
        auto script = test::claude_with_chats(10, 4);
        // Claude has to be answering at the start, or the checks that the answer stopped, or went
        // on, would prove nothing.
        script.answering = true;
        script.stop_label = c.stop_label;
        ClaudeDesk d(script);
        auto stopped = stop_claude(d.driver(), *d.hands, d.t.state->log(), c.chat);
        if (c.error.empty()) {
            ASSERT_TRUE(stopped) << c.what;
            EXPECT_FALSE(d.claude.answering) << c.what;
            // One entry in the list also rules out an Escape sent on top of a button that worked.
            EXPECT_EQ(d.claude.pressed, std::vector<std::string>{c.pressed}) << c.what;
            EXPECT_EQ(d.t.lines("info"), std::vector<std::string>{c.log}) << c.what;
            if (!c.chat.empty()) {
                EXPECT_EQ(d.claude.open_chat, c.chat) << c.what;
            }
        } else {
            EXPECT_EQ(stopped.error(), c.error) << c.what;
            // When the named chat can't be reached, the answer in the chat on screen has to go on;
            // stopping it would hit the wrong chat.
            EXPECT_TRUE(d.claude.answering) << c.what;
        }
    }
    ClaudeDesk d(test::claude_with_chats(2));
    // With key presses failing and no stop label left, the call gets as far as Escape and has to
    // report that failure instead of claiming it stopped.
    d.fake->input_fault = "keys blocked";
    d.claude.script.stop_label.clear();
    EXPECT_EQ(stop_claude(d.driver(), *d.hands, d.t.state->log(), "").error(), "couldn't press Escape: keys blocked");
}

// The asked label is compared without its outer blanks and without regard to case, so " Allow Once
// " finds "allow once". The fake records the button's own label.
TEST(PressClaudeChoice, MatchesTheButtonWhateverItsCase) {
    auto script = test::claude_with_chats(3);
    script.choices = {"allow once", "Deny"};
    {
        ClaudeDesk d(script);
        ASSERT_TRUE(press_claude_choice(d.driver(), d.t.state->log(), "Chat 2", " Allow Once "));
        EXPECT_EQ(d.claude.pressed, std::vector<std::string>{"allow once"});
        EXPECT_EQ(d.claude.open_chat, "Chat 2");
        // The log quotes the label as the phone sent it, blanks included, unlike the rename's log
        // line.
        EXPECT_EQ(d.t.lines("info"),
                  std::vector<std::string>{"Pressed \u201c Allow Once \u201d in Claude Desktop from the phone"});
    }
    {
        // A chat the sidebar doesn't show: the button of the chat on screen.
        ClaudeDesk d(script);
        // An unknown chat doesn't end the call here as it does in stop_claude: the press goes
        // ahead on the chat on screen.
        ASSERT_TRUE(press_claude_choice(d.driver(), d.t.state->log(), "Gone", "deny"));
        EXPECT_EQ(d.claude.pressed, std::vector<std::string>{"Deny"});
        EXPECT_EQ(press_claude_choice(d.driver(), d.t.state->log(), "", "Allow").error(),
                  "Claude isn't offering \u201cAllow\u201d right now");
    }
}

// Buttons count as choices by their names, and there have to be at least two: "Allow" alone, or
// "Send" with "Cancel", gives no choices and no question. Repeated names are merged only when they
// are neighbours, so Allow, Allow, Deny becomes two choices while Allow, Deny, Allow stays three.
TEST(ClaudeAsking, ReadsTheChoicesAndTheTextJustAboveThem) {
    const std::string question = "Claude wants to run a command: ls -la";  // 37 characters
    struct Case {
        const char* what;
        std::vector<std::string> choices;
        // The distance between the question and the buttons. At 60 the text belongs to them; at
        // 400 it is left out, yet the choices are still reported.
        std::int32_t gap;
        std::string question;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"two buttons", {"Allow once", "Deny"}, 60, question, {"Allow once", "Deny"}},
        {"the text too far above", {"Allow once", "Deny"}, 400, "", {"Allow once", "Deny"}},
        {"one button", {"Allow"}, 60, "", {}},
        {"the same name twice in a row", {"Allow", "Allow", "Deny"}, 60, question, {"Allow", "Deny"}},
        {"the same name apart", {"Allow", "Deny", "Allow"}, 60, question, {"Allow", "Deny", "Allow"}},
        {"other buttons", {"Send", "Cancel"}, 60, "", {}},
    };
    for (const auto& c : cases) {
        FakeClaudeScript script;
        script.choices = c.choices;
        script.question = question;
        script.question_gap = c.gap;
        ClaudeDesk d(script);
        auto asking = claude_asking(d.driver());
        // Nothing to choose is a success with empty fields; an error is for a window that isn't
        // open, as checked at the end.
        ASSERT_TRUE(asking) << c.what;
        EXPECT_EQ(asking->choices, c.expected) << c.what;
        EXPECT_EQ(asking->question, c.question) << c.what;
    }
    FakeClaudeScript closed;
    closed.open = false;
    ClaudeDesk d(closed);
    EXPECT_EQ(claude_asking(d.driver()).error(), "Claude Desktop isn't open");
}

// The label is the usage button's own text followed by the session figure and reset time from the
// panel it opens. UsageMemory is handed in by the caller and keeps the last session figure between
// calls, so an unreadable panel still gives a figure, marked with its age.
TEST(ClaudeUsageLabel, ReadsThePanelAndRemembersTheSessionFigure) {
    FakeClaudeScript script;
    script.usage_label = "Usage: plan";
    script.usage_panel = {"Plan usage", "Current session", "45%", "Resets 5 pm", "Weekly", "12%"};
    ClaudeDesk d(script);
    UsageMemory memory;

    // The 12% under "Weekly" stays out: the figure is the one that follows the session heading.
    EXPECT_EQ(claude_usage_label(d.driver(), memory).value(), "Usage: plan, Session: 45%, Resets 5 pm");
    // 10 * 60'000 ms is ten minutes, which the next label shows as "(10 min ago)".
    d.clock->sleep_ms(10 * 60'000);
    d.claude.script.usage_panel = {};
    EXPECT_EQ(claude_usage_label(d.driver(), memory).value(), "Usage: plan, Session: 45% (10 min ago), Resets 5 pm");
    // The panel is closed again after each reading.
    EXPECT_EQ(d.count("invoke Usage: plan"), 4u);

    struct Case {
        std::vector<std::string> panel;
        std::string label;
    };
    // "Session limit" serves as a heading just like "Current session". In the last case 9% is the
    // fifth line below the heading, too far to be taken as its figure.
    const Case cases[] = {
        {{"Session limit", "80%"}, "Usage: plan, Session: 80%"},
        {{}, "Usage: plan"},                                            // never read: the label alone
        {{"Current session", "a", "b", "c", "d", "9%"}, "Usage: plan"},  // the figure lies too far down
    };
    for (const auto& c : cases) {
        ClaudeDesk fresh(script);
        fresh.claude.script.usage_panel = c.panel;
        // A new memory per case, or the 45% read earlier could fill in for a panel without a
        // figure.
        UsageMemory none;
        EXPECT_EQ(claude_usage_label(fresh.driver(), none).value(), c.label);
    }
    // Without the button's label the call fails, even though `memory` still holds a session
    // figure.
    d.claude.script.usage_label.clear();
    EXPECT_EQ(claude_usage_label(d.driver(), memory).error(), k_usage_not_shown);
}

TEST(StartClaudeChat, OpensANewChatAndSendsTheText) {
    FakeClaudeScript script = test::claude_with_chats(2);
    // Starting inside a chat gives the empty `open_chat` below its meaning: the call has left
    // "Chat 1" for a new chat.
    script.open_chat = "Chat 1";
    ClaudeDesk d(script);
    ASSERT_TRUE(start_claude_chat(d.driver(), d.t.state->settings(), d.t.state->log(), "  first words"));
    EXPECT_EQ(d.claude.open_chat, "");
    // The text is sent as it was given; its leading blanks are not trimmed the way names and
    // choices are.
    EXPECT_EQ(d.claude.sent, std::vector<std::string>{"  first words"});
    EXPECT_EQ(d.t.lines("info"), std::vector<std::string>{"Started a new Claude Desktop chat from the phone"});

    // The words travel over the clipboard, so a busy clipboard has to end the call with an error
    // that names it.
    d.fake->clipboard_fault = "the clipboard is busy";
    EXPECT_EQ(start_claude_chat(d.driver(), d.t.state->settings(), d.t.state->log(), "x").error(),
              "clipboard: the clipboard is busy");
    // Cleared first, so that the next error can come only from the blocked keys.
    d.fake->clipboard_fault.reset();
    d.fake->input_fault = "keys blocked";
    EXPECT_EQ(start_claude_chat(d.driver(), d.t.state->settings(), d.t.state->log(), "x").error(),
              "couldn't type into Claude Desktop: keys blocked");
}

}  // namespace
}  // namespace orvel::desktop
