/*
 * Checks the window finder, sidebar reader, control presser, measuring helpers and key sequences
 * by running them through a driver over a fake desktop. A test builds nodes, puts them in a fake
 * window and calls a helper, then compares the result with what the fake recorded: log entries,
 * cursor position and the waits asked of the clock. Driver and test share the fake and the clock,
 * so a node changed after its window was added is seen by the next call. Small hand-made windows
 * serve for single rules, and a scripted window with a moving sidebar serves for the searches.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/automation.hpp"
#include "desktop/claude_desktop/toolkit.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "support/stepping_clock.hpp"

namespace orvel::desktop {
namespace {

using test::FakeDesktop;
using test::FakeNode;
using test::FakeNodePtr;

// Member order matters: the driver is built from the fake and the clock, so both have to be
// declared before it.
struct Desk {
    std::shared_ptr<FakeDesktop> fake = FakeDesktop::make();
    std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
    DesktopDriver driver{fake->desktop(), clock};

    // A claude.exe window holding exactly `nodes`.
    platform::WindowHandle window_with(std::vector<FakeNodePtr> nodes) {
        test::FakeWindow w;
        w.process_id = 7;
        w.image_path = "C:\\Claude\\claude.exe";
        w.title = "Claude";
        w.rect = {0, 0, 800, 600};
        // The tree is a function holding its own copy of the node pointers. The list outlives this
        // call, while the nodes stay shared, so a test can still resize one or make it unreadable
        // later.
        w.tree = [nodes] { return nodes; };
        return fake->add_window(std::move(w));
    }
    // Counts whole log entries that match exactly, not prefixes, so "wheel 4800" and "wheel -360"
    // are told apart by their full text.
    std::size_t count(std::string_view entry) {
        return std::size_t(std::count(fake->input_log.begin(), fake->input_log.end(), entry));
    }
};

// The default rectangle has a real size, with its centre at 30,20, so a node counts as visible
// unless a test passes another one.
FakeNodePtr node(std::string name, std::int32_t type, platform::ScreenRect rect = {10, 10, 50, 30}) {
    auto n = std::make_shared<FakeNode>();
    n->name = std::move(name);
    n->control_type = type;
    n->rect = rect;
    return n;
}

// Each case gets a desk of its own, so windows from one case can't win in the next.
TEST(FindClaudeWindow, TakesTheLargestVisibleTitledWindowOfClaude) {
    struct W {
        std::string image;
        platform::ScreenRect rect;
        bool visible = true;
        std::string title = "Claude";
        // The fields after the rectangle have defaults and are filled in by position, so a new one
        // belongs at the end or the shorter rows below would change meaning.
        bool rect_unreadable = false;
    };
    struct Case {
        const char* what;
        std::vector<W> windows;
        int expected;  // index, -1: none
    };
    // The ties and sizes pin the comparison: two windows of area 100 give the later one, so an
    // equal area replaces the current best. The huge window is 200,000 by 200,000, an area of
    // 40,000,000,000, which doesn't fit in 32 bits. The unreadable one would win with 90 by 90, so
    // it has to be skipped rather than measured.
    const Case cases[] = {
        {"larger wins", {{"C:\\a\\claude.exe", {0, 0, 10, 10}}, {"C:\\a\\claude.exe", {0, 0, 20, 20}}}, 1},
        {"larger first", {{"C:\\a\\claude.exe", {0, 0, 30, 30}}, {"C:\\a\\claude.exe", {0, 0, 20, 20}}}, 0},
        {"equal: later", {{"C:\\a\\claude.exe", {0, 0, 10, 10}}, {"C:\\b\\claude.exe", {5, 5, 15, 15}}}, 1},
        {"case ignored", {{"C:\\a\\Claude.EXE", {0, 0, 10, 10}}}, 0},
        {"other program", {{"C:\\a\\claude.exe.bak", {0, 0, 10, 10}}, {"C:\\a\\notepad.exe", {0, 0, 9, 9}}}, -1},
        {"untitled", {{"C:\\a\\claude.exe", {0, 0, 10, 10}, true, ""}}, -1},
        {"hidden", {{"C:\\a\\claude.exe", {0, 0, 10, 10}, false}}, -1},
        {"unreadable rect skipped",
         {{"C:\\a\\claude.exe", {0, 0, 10, 10}}, {"C:\\a\\claude.exe", {0, 0, 90, 90}, true, "x", true}}, 0},
        {"no image path", {{"", {0, 0, 10, 10}}}, -1},
        {"huge areas don't overflow",
         {{"claude.exe", {-100'000, -100'000, 100'000, 100'000}},
          {"claude.exe", {0, 0, 10, 10}}}, 0},
    };
    for (const auto& c : cases) {
        Desk d;
        std::vector<platform::WindowHandle> handles;
        // Every window of a case gets a different process id, so the choice can't rest on the
        // windows belonging to one process.
        std::uint32_t pid = 100;
        for (const auto& w : c.windows) {
            test::FakeWindow fw;
            fw.process_id = pid++;
            fw.image_path = w.image;
            fw.title = w.title;
            fw.rect = w.rect;
            fw.visible = w.visible;
            fw.rect_unreadable = w.rect_unreadable;
            // Handles are kept in the order of the case's windows, which is what lets `expected`
            // serve as an index.
            handles.push_back(d.fake->add_window(std::move(fw)));
        }
        auto found = find_claude_window(d.driver);
        // The negative case is settled first, because -1 cast to an unsigned index would read far
        // outside the list.
        if (c.expected < 0) EXPECT_FALSE(found) << c.what;
        else EXPECT_EQ(found, handles[std::size_t(c.expected)]) << c.what;
    }
}

// An entry comes from two buttons: "More options for T" supplies the title T, and another button
// ending in a blank and T supplies the status from what stands before it. "Pinned My chat" thus
// gives "My chat" with status "Pinned".
TEST(SidebarEntries, ReadsTitlesAndStatusLabelsFromButtonNames) {
    struct Case {
        const char* what;
        std::vector<std::string> buttons;
        std::vector<std::pair<std::string, std::string>> expected;  // title, status
    };
    // A label is split at single blanks and may have up to three pieces. "a  b c" splits into "a",
    // "", "b" and "c", four pieces, and is refused. "Today, 3 pm" has just three, so it is the
    // comma that rules it out. With no usable label a button with the bare title still gives an
    // entry, with an empty status.
    const Case cases[] = {
        {"status label", {"Pinned My chat", "More options for My chat"}, {{"My chat", "Pinned"}}},
        {"bare title", {"My chat", "More options for My chat"}, {{"My chat", ""}}},
        {"comma prefix falls back to the bare title",
         {"Today, 3 pm My chat", "My chat", "More options for My chat"}, {{"My chat", ""}}},
        {"comma prefix alone: no entry", {"Today, 3 pm My chat", "More options for My chat"}, {}},
        {"four pieces are not a label", {"a b c d My chat", "More options for My chat"}, {}},
        {"three pieces are", {"a b c My chat", "More options for My chat"}, {{"My chat", "a b c"}}},
        {"empty pieces between blanks count", {"a  b c My chat", "More options for My chat"}, {}},
        {"duplicates give one entry",
         {"Running Fix it", "More options for Fix it", "More options for Fix it"}, {{"Fix it", "Running"}}},
        {"no blank before the title", {"xMy chat", "More options for My chat"}, {}},
        {"sidebar order of the More options buttons",
         {"Later B", "Now A", "More options for A", "More options for B"}, {{"A", "Now"}, {"B", "Later"}}},
        {"More options for another chat isn't a chat button",
         {"More options for X My chat", "More options for My chat"}, {}},
        {"first matching button wins", {"Idle Fix", "Busy Fix", "More options for Fix"}, {{"Fix", "Idle"}}},
    };
    for (const auto& c : cases) {
        std::vector<ClaudeElement> elements;
        for (const auto& name : c.buttons) elements.push_back({name, control::k_button, nullptr});
        // Added to every case: if the element type were not checked, the cases that expect no
        // entry for "My chat" would suddenly find one with status "Pinned".
        elements.push_back({"Pinned My chat", control::k_text, nullptr});  // not a button: ignored
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : sidebar_entries_of(elements)) got.emplace_back(e.title, e.status);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(OpenChat, ReadsTheOpenChatsTitle) {
    struct Case {
        std::vector<std::pair<std::string, std::int32_t>> elements;
        std::optional<std::string> expected;
    };
    // The rename text outranks the document title, so the first case gives "Plan" although the
    // document says "Other". A document title counts when it ends in one of the two known
    // suffixes, and the same text on a button doesn't count.
    const Case cases[] = {
        {{{"Plan, rename session", control::k_text}, {"Other - Claude", control::k_document}}, "Plan"},
        {{{"Plan - Claude", control::k_document}}, "Plan"},
        {{{"Plan - Claude Code", control::k_document}}, "Plan"},
        {{{"Plan - Claude", control::k_button}}, std::nullopt},
        {{{"nothing here", control::k_document}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<ClaudeElement> elements;
        for (const auto& [name, type] : c.elements) elements.push_back({name, type, nullptr});
        EXPECT_EQ(open_chat_title(elements), c.expected);
    }
    Desk d;
    auto window = d.window_with({node("  Plan , rename session", control::k_text)});
    // Both sides are trimmed before they are compared: the name yields "Plan" once the blanks
    // around it go, and so does the title asked for.
    EXPECT_EQ(open_chat_is(d.driver, window, "Plan "), OpenChat::yes);
    EXPECT_EQ(open_chat_is(d.driver, window, "Other"), OpenChat::no);
    // A window with no readable title and a handle that leads to no window both give
    // `cannot_tell`. A caller must not take that for `no`, which means another chat's title was
    // read.
    EXPECT_EQ(open_chat_is(d.driver, d.window_with({}), "Plan"), OpenChat::cannot_tell);
    EXPECT_EQ(open_chat_is(d.driver, 0xdead, "Plan"), OpenChat::cannot_tell);
}

// One window serves the whole test, and the nodes' order in it matters: the menu item stands
// before the button of the same name, so the two press variants pick different nodes.
TEST(PressControls, MatchesTrimmedFoldedNamesAndClicksWhenInvokeIsMissing) {
    Desk d;
    auto menu_stop = node("Stop", control::k_menu_item, {0, 0, 10, 10});
    auto stop = node("Stop", control::k_button, {100, 200, 120, 220});  // no Invoke: clicked
    // With an empty rectangle this button can't be clicked, so a successful press must have gone
    // through its invoke handler.
    auto greek = node("ΣΤΟΠ", control::k_button, {0, 0, 0, 0});
    bool greek_pressed = false;
    greek->on_invoke = [&]() -> platform::PatternResult<void> { greek_pressed = true; return {}; };
    auto window = d.window_with({menu_stop, stop, greek});

    ASSERT_TRUE(press_claude_button(d.driver, window, "  STOP "));
    // The click lands in the middle of the button's rectangle: (100 + 120) / 2 = 110 and (200 +
    // 220) / 2 = 210.
    EXPECT_EQ(d.fake->cursor_x, 110);
    EXPECT_EQ(d.fake->cursor_y, 210);
    EXPECT_EQ(d.count("click Stop"), 1u);
    // Full Unicode lower-casing, not ASCII only.
    ASSERT_TRUE(press_claude_button(d.driver, window, "στοπ"));
    EXPECT_TRUE(greek_pressed);

    auto missing = press_claude_button(d.driver, window, "Retry");
    EXPECT_EQ(missing.error(), "Claude isn't offering \u201cRetry\u201d right now");
    EXPECT_EQ(press_claude_control(d.driver, window, "Retry").error(), "couldn't find \u201cRetry\u201d in Claude Desktop");

    // The control variant takes the MenuItem first; it has no size, so its
    // own error comes back, where the button variant names the control.
    menu_stop->rect = {5, 5, 5, 5};
    EXPECT_EQ(press_claude_control(d.driver, window, "stop").error(), k_not_visible);
    stop->rect = {};
    // The message carries the control's own name, "Stop", not the "stop" that was asked for.
    EXPECT_EQ(press_claude_button(d.driver, window, "stop").error(), "\u201cStop\u201d isn't on screen");
}

TEST(Measuring, CentresAndThePromptBox) {
    Desk d;
    auto flat_prompt = node("Prompt", control::k_edit, {100, 500, 301, 500});
    auto empty = node("Empty", control::k_button, {10, 10, 10, 40});
    empty->scroll_item = true;
    // The lower-case "prompt" comes first and has its centre at 30,20. The expected 200,500 shows
    // that the prompt box is matched by its exact name.
    auto window = d.window_with({node("prompt", control::k_edit), flat_prompt, empty});
    auto center = prompt_box_center(d.driver, window);
    ASSERT_TRUE(center);  // zero height, positive width
    // (100 + 301) / 2 is 200.5, and the half is dropped.
    EXPECT_EQ(center->x, 200);
    EXPECT_EQ(center->y, 500);
    // A box without width has no usable centre, whereas one without height does.
    flat_prompt->rect = {300, 0, 300, 50};
    EXPECT_FALSE(prompt_box_center(d.driver, window));
    flat_prompt->unreadable = true;
    EXPECT_FALSE(prompt_box_center(d.driver, window));

    // Scrolling can't give this button a width, so the error comes back after the wait has been
    // spent.
    EXPECT_EQ(element_center(d.driver, d.fake->element(empty)).error(), k_not_visible);
    EXPECT_EQ(d.clock->waits(), std::vector<std::int64_t>{300});  // scrolled into view first
    // The sums are -41 and -15, so the halves are -20.5 and -7.5. Rounding down instead would give
    // -21 and -8.
    auto negative = node("n", control::k_button, {-31, -11, -10, -4});
    auto c = element_center(d.driver, d.fake->element(negative));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->x, -20);  // rounded toward zero
    EXPECT_EQ(c->y, -7);
    EXPECT_EQ(d.clock->waits().size(), 1u);  // no ScrollItem: no wait
}

TEST(SyntheticInput, WheelClickAndKeySequences) {
    Desk d;
    wheel_at(d.driver, 5, 6, 40);
    click_at(d.driver, 7, 8);
    // Forty wheel notches of 120 units each make 4800. The desk has no window, so the click hits
    // nothing.
    EXPECT_EQ(d.fake->input_log, (std::vector<std::string>{"move 5,6", "wheel 4800", "move 7,8", "click nothing"}));
    EXPECT_EQ(d.clock->waits(), std::vector<std::int64_t>{80});

    d.fake->input_log.clear();
    ASSERT_TRUE(select_paste_and_send(d.driver));
    // Control stays down across both letters and is released before enter, so the message is sent
    // with a plain enter and not with control held.
    EXPECT_EQ(d.fake->input_log, (std::vector<std::string>{"down control", "down a", "up a", "down v", "up v",
                                                           "up control", "down enter", "up enter"}));
    d.fake->input_log.clear();
    ASSERT_TRUE(paste_and_send(d.driver));
    EXPECT_EQ(d.fake->input_log, (std::vector<std::string>{"down control", "down v", "up v", "up control",
                                                           "down enter", "up enter"}));
    // The clock's list is not cleared between calls: 80 is left from the mouse part, and 300 and
    // 500 were added by the two paste sequences.
    EXPECT_EQ(d.clock->waits(), (std::vector<std::int64_t>{80, 300, 500}));

    d.fake->input_fault = "the input was blocked";
    d.fake->input_log.clear();
    EXPECT_EQ(tap_alt(d.driver).error(), "the input was blocked");
    EXPECT_EQ(paste_and_send(d.driver).error(), "the input was blocked");
    EXPECT_EQ(d.clock->waits().size(), 3u);  // stopped at the first key, before its wait
}

// Three nodes go in and two come out: an unreadable one keeps its place with an empty name and
// type 0, while one that can't be fetched leaves no gap.
TEST(WindowElements, UnreadableEntriesReadEmptyAndUnfetchableOnesAreLeftOut) {
    Desk d;
    auto bad = node("Secret", control::k_button);
    bad->unreadable = true;
    auto gone = node("Gone", control::k_button);
    gone->unfetchable = true;
    auto window = d.window_with({bad, gone, node("Ok", control::k_edit)});
    auto listed = claude_elements(d.driver, window);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "");
    EXPECT_EQ((*listed)[0].control_type, 0);
    EXPECT_EQ((*listed)[1].name, "Ok");
    // A window that can't be found is an error, not an empty list.
    EXPECT_FALSE(claude_elements(d.driver, 0xdead));
}

// The scripted Claude Desktop with `count` chats, `rows` of them shown.
struct ClaudeWindowDesk : Desk {
    // The base part is built first, so the fake and the clock already exist when the script takes
    // them over. Chats with odd numbers are "Running" and even ones have no status.
    explicit ClaudeWindowDesk(int count, bool scrollable = true, int rows = 5) {
        test::FakeClaudeScript script;
        script.visible_rows = rows;
        script.sidebar_scrollable = scrollable;
        for (int i = 0; i < count; ++i) script.chats.push_back({"Chat " + std::to_string(i), i % 2 ? "Running" : ""});
        claude = std::make_unique<test::FakeClaudeDesktop>(fake, clock, std::move(script));
    }
    platform::WindowHandle window() { return *claude->window(); }
    std::unique_ptr<test::FakeClaudeDesktop> claude;
};

TEST(FindSidebarEntry, InViewAnswersAtOnce) {
    // Three chats fit in the five rows, so the first reading of the sidebar already finds the
    // entry and no wait is needed.
    ClaudeWindowDesk d(3);
    auto entry = find_sidebar_entry(d.driver, d.window(), "Chat 1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, "Running");
    EXPECT_TRUE(d.clock->waits().empty());
}

TEST(FindSidebarEntry, ScrollsTheSidebarToAChatOffScreen) {
    ClaudeWindowDesk d(40);
    auto entry = find_sidebar_entry(d.driver, d.window(), "Chat 30");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->title, "Chat 30");
    auto waits = d.clock->waits();
    // The size is asserted first because the next checks index into the list.
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[0], 1200);
    EXPECT_EQ(waits[1], 150);
    EXPECT_EQ(d.count("wheel 4800"), 0u);
    // Clicking it opens that chat.
    auto center = element_center(d.driver, entry->element);
    ASSERT_TRUE(center);
    click_at(d.driver, center->x, center->y);
    // The entry must point at the row where it stands after scrolling, or the click would open a
    // different chat.
    EXPECT_EQ(d.claude->open_chat, "Chat 30");
}

TEST(FindSidebarEntry, WithoutAScrollAreaTurnsTheWheel) {
    ClaudeWindowDesk d(40, /*scrollable=*/false);
    // Starts at the bottom, since 40 chats less 5 rows is 35. Chat 12 lies above, so turning the
    // wheel down from here could not reach it: the search has to go to the top first.
    d.claude->scroll_offset = 35;
    auto entry = find_sidebar_entry(d.driver, d.window(), "Chat 12");
    ASSERT_TRUE(entry);
    EXPECT_EQ(d.count("wheel 4800"), 1u);
    EXPECT_EQ(d.count("wheel -360"), 3u);  // offset 0 → 9: Chat 12 is in rows 9..13
    EXPECT_EQ(d.fake->input_log.front(), "move 220,450");  // 120 right of the left edge, half-way down
}

TEST(FindSidebarEntry, AMissingChatGivesTheBadConnectionText) {
    const std::string expected = "Bad connection \u2014 couldn't reach \u201cNope\u201d just now. Try again.";
    {
        ClaudeWindowDesk d(40);
        EXPECT_EQ(find_sidebar_entry(d.driver, d.window(), "Nope").error(), expected);
        std::vector<std::string> scrolls;
        // Looking for the word backwards from position 0 tests whether the entry starts with it.
        for (const auto& e : d.fake->input_log)
            if (e.rfind("scroll", 0) == 0) scrolls.push_back(e);
        // The scroll pass has a fixed number of stops, from the very top to the very bottom, so a
        // missing title ends it.
        ASSERT_EQ(scrolls.size(), 21u);
        EXPECT_EQ(scrolls.front(), "scroll 0%");
        EXPECT_EQ(scrolls.back(), "scroll 100%");
        EXPECT_EQ(d.count("wheel 4800"), 0u);  // the scroll pass ends the search
    }
    {
        ClaudeWindowDesk d(40, false);
        EXPECT_EQ(find_sidebar_entry(d.driver, d.window(), "Nope").error(), expected);
        // The wheel pass is bounded too. At three rows a turn, 25 turns cover 75 rows, more than
        // the 35 needed to reach the end of this sidebar.
        EXPECT_EQ(d.count("wheel -360"), 25u);
    }
    {
        ClaudeWindowDesk d(40, false);
        // The wheel needs a point inside the window, so without a readable rectangle the search
        // ends with the window error instead of the connection text.
        d.fake->window(d.window())->rect_unreadable = true;
        EXPECT_EQ(find_sidebar_entry(d.driver, d.window(), "Nope").error(), k_window_not_found);
    }
}

}  // namespace
}  // namespace orvel::desktop
