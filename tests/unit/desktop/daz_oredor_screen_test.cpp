/*
 * Checks how the app's window is found and read for the phone, on a fake desktop in virtual time.
 * The tests go from the inside out: picking the window, turning one element into a node, reading
 * an edit box's value, then the whole snapshot, starting Codex and the lock shared by snapshots
 * and actions. The lower-level tests call the functions directly with the driver or an element,
 * while snapshots and actions go through the state's desktop. The last test uses real threads, as
 * it has to show one caller waiting for another.
 */
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/daz_oredor/actions.hpp"
#include "desktop/daz_oredor/screen.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/deps.hpp"
#include "desktop/window_hands.hpp"
#include "fakes/fake_oredor_window.hpp"
#include "support/stepping_clock.hpp"
#include "support/test_state.hpp"

namespace orvel::desktop {
namespace {

using test::FakeGptScript;
using test::FakeNode;
using test::FakeOredorWindow;

// A state whose desktop is a fake one, in virtual time.
struct GptDesk {
    GptDesk() { t.state->desktop = fake->desktop(); }
    // A snapshot and an action through the state's desktop, under the GPT lock.
    Result<nlohmann::json> snapshot() { return gpt_snapshot(driver_of(desktop_deps(t.state, hands)), *hands); }
    // Passes the same hands object as snapshot does. That shared object is what makes the two wait
    // for each other.
    Result<nlohmann::json> act(nlohmann::json body) {
        return gpt_action(driver_of(desktop_deps(t.state, hands)), *hands, std::move(body));
    }
    // Declared before t and driver because both are built from these members, and members are
    // initialised in this order.
    std::shared_ptr<test::FakeDesktop> fake = test::FakeDesktop::make();
    std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
    test::TestState t{Settings{}, clock};
    // Tied to the fake desktop directly. Replacing the state's desktop later affects snapshot and
    // act but not this driver.
    DesktopDriver driver{fake->desktop(), clock};
    std::shared_ptr<WindowHands> hands = std::make_shared<WindowHands>();
};

// The folders don't decide the choice, just the file name at the end: a program in another folder
// with the name CODEX.EXE is accepted as well.
const char* const k_chatgpt_path = "C:\\Apps\\ChatGPT\\ChatGPT.exe";
const char* const k_codex_path = "C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0_x64__abc\\app\\Codex.exe";

TEST(FindGptWindow, PrefersCodexThenTheLargerThenTheLaterWindow) {
    // Windows for both programs get the title "ChatGPT", so a test that expects Codex to win can't
    // pass by way of the title. The optional change is applied last and can override any default.
    auto win = [](std::string image, platform::ScreenRect rect, std::function<void(test::FakeWindow&)> change = {}) {
        test::FakeWindow w;
        w.image_path = std::move(image);
        w.rect = rect;
        w.title = "ChatGPT";
        if (change) change(w);
        return w;
    };
    struct Case {
        const char* what;
        std::vector<test::FakeWindow> windows;
        int chosen;  // index into windows; -1: none
    };
    // The full rectangle covers 2,073,600 pixels and the small one 480,000. Size decides between
    // windows of the same program; the small Codex window still wins over the full ChatGPT one.
    const platform::ScreenRect full{0, 0, 1920, 1080};
    const platform::ScreenRect small{0, 0, 800, 600};
    const Case cases[] = {
        {"a smaller Codex window beats a full-screen ChatGPT one", {win(k_chatgpt_path, full), win(k_codex_path, small)}, 1},
        {"equal sizes: the later one", {win(k_chatgpt_path, full), win(k_chatgpt_path, full)}, 1},
        {"the larger ChatGPT window", {win(k_chatgpt_path, full), win(k_chatgpt_path, small)}, 0},
        {"minimised but visible and titled still counts",
         {win(k_chatgpt_path, small, [](auto& w) { w.minimised = true; })}, 0},
        {"an untitled secondary window is never chosen",
         {win(k_chatgpt_path, small), win(k_chatgpt_path, full, [](auto& w) { w.title.clear(); })}, 0},
        {"hidden windows are skipped", {win(k_chatgpt_path, full, [](auto& w) { w.visible = false; })}, -1},
        {"the program file's name is compared whole, any case",
         {win("C:\\A\\CODEX.EXE", small), win("C:\\A\\chatgpt.exe.bak", full), win("C:\\A\\notchatgpt.exe", full)}, 0},
        {"a window whose rectangle can't be read",
         {win(k_chatgpt_path, full, [](auto& w) { w.rect_unreadable = true; })}, -1},
        {"a process that can't be read", {win("", full)}, -1},
        {"nothing open", {}, -1},
    };
    for (const auto& c : cases) {
        GptDesk d;
        std::vector<platform::WindowHandle> handles;
        std::uint32_t pid = 100;
        // Taken by copy, since the table is const and the window is given its own process id and
        // then moved into the desktop.
        for (auto w : c.windows) {
            w.process_id = pid++;
            // Handles are stored in table order, so the index in "chosen" picks the right one.
            // That order is also what "later" means when two windows have equal sizes.
            handles.push_back(d.fake->add_window(std::move(w)));
        }
        auto found = find_gpt_window(d.driver);
        if (c.chosen < 0) EXPECT_EQ(found.error(), k_gpt_not_open) << c.what;
        else EXPECT_EQ(found.value_or(0), handles[std::size_t(c.chosen)]) << c.what;
    }
}

TEST(GptNode, ShowsOnlyWhatThePhoneCanUse) {
    // A node that passes all the filters if its type and name do: on screen, 100 wide, 40 high,
    // with a short id. Each case then spoils one property at most.
    auto base = [](std::int32_t type, std::string name) {
        auto n = std::make_shared<FakeNode>();
        n->control_type = type;
        n->name = std::move(name);
        n->rect = {10, 20, 110, 60};
        n->runtime_id = {42, 7};
        return n;
    };
    struct Case {
        const char* what;
        test::FakeNodePtr node;
        const char* role;  // nullptr: no node
    };
    // Changes the node in place and returns the same pointer, so it must be given a freshly made
    // node, as the table does.
    auto with = [](test::FakeNodePtr n, auto change) {
        change(*n);
        return n;
    };
    // An edit box or a scroll area may be nameless, but a button needs a name that is not blank.
    // An id may have 33 parts and the control is dropped at 34. A bottom edge above the top gives
    // a negative height, here 15 - 20 = -5, and is refused like a width of zero.
    std::vector<Case> cases = {
        {"an edit box with an empty name", base(50004, ""), "edit"},
        {"a button with a blank name", base(50000, " \t"), nullptr},
        {"a text", base(50020, "Hello"), "text"},
        {"a scroll area without a name", with(base(50033, ""), [](FakeNode& n) { n.vertically_scrollable = true; }),
         "scroll"},
        {"only vertical scrolling counts", with(base(50033, "x"), [](FakeNode& n) { n.vertically_scrollable = false; }),
         nullptr},
        {"a group", base(50026, "Group"), nullptr},
        {"caption: Minimize", base(50000, "Minimize"), nullptr},
        {"caption: Maximize", base(50000, "Maximize"), nullptr},
        {"caption: Restore", base(50000, "Restore"), nullptr},
        {"caption: Close", base(50000, "Close"), nullptr},
        {"only the exact caption names", base(50000, "Close chat"), "button"},
        {"off screen", with(base(50000, "Go"), [](FakeNode& n) { n.offscreen = true; }), nullptr},
        {"no width", with(base(50000, "Go"), [](FakeNode& n) { n.rect.right = n.rect.left; }), nullptr},
        {"no height", with(base(50000, "Go"), [](FakeNode& n) { n.rect.bottom = n.rect.top - 5; }), nullptr},
        {"a password box", with(base(50004, "Key"), [](FakeNode& n) { n.password = true; }), nullptr},
        {"33 id parts", with(base(50000, "Go"), [](FakeNode& n) { n.runtime_id.assign(33, 1); }), "button"},
        {"34 id parts", with(base(50000, "Go"), [](FakeNode& n) { n.runtime_id.assign(34, 1); }), nullptr},
        {"nothing readable", with(base(50000, "Go"), [](FakeNode& n) { n.unreadable = true; }), nullptr},
    };
    // These types differ for the desktop but are one role for the phone, so they share an expected
    // result.
    for (std::int32_t type : {50000, 50005, 50019, 50007, 50024, 50011, 50013, 50002, 50003})
        cases.push_back({"a pressable control type", base(type, "Go"), "button"});
    GptDesk d;
    for (const auto& c : cases) {
        auto node = gpt_node(d.fake->element(c.node), 3);
        // Without a node there is no role to compare, so the case ends here.
        if (!c.role) {
            EXPECT_FALSE(node) << c.what;
            continue;
        }
        ASSERT_TRUE(node) << c.what;
        EXPECT_EQ(node->role, c.role) << c.what;
    }

    // A disabled button is still listed, marked as not enabled, and its name keeps its blanks.
    // Width and height are derived from the edges: 110 - 10 = 100 and 60 - 20 = 40. Id parts are
    // joined with dots, negative ones with their sign.
    auto button = base(50000, " Send ");
    button->enabled = false;
    button->runtime_id = {42, -7, 0};
    EXPECT_EQ(to_json_value(*gpt_node(d.fake->element(button), 5)).dump(),
              R"({"enabled":false,"height":40,"id":"42.-7.0","left":10,"order":5,"role":"button",)"
              R"("text":" Send ","top":20,"value":"","width":100})");
    // An empty runtime id does not drop the node; it gives an empty id.
    button->runtime_id.clear();
    EXPECT_EQ(gpt_node(d.fake->element(button), 0)->id, "");
}

TEST(ElementValue, ReadsValueThenTextAndSkipsPlaceholders) {
    struct Case {
        const char* what;
        std::string name;
        // Null means that the element has no such pattern, which differs from an empty string: an
        // empty value is an answer in itself.
        std::optional<std::string> value;
        std::optional<std::string> text;
        std::string expected;
    };
    const std::string long_text(120'005, 'a');
    // 119,999 letters and two accented characters of two bytes each: 120,001 characters in 120,003
    // bytes. The cut keeps one accented character whole, giving 120,000 characters in 120,001
    // bytes. A cut by bytes would split it and leave broken UTF-8.
    const std::string wide = std::string(119'999, 'a') + "\xC3\xA9\xC3\xA9";
    // Text is dropped as a placeholder when it is a known one and also matches the element's name,
    // ignoring blanks at the ends. "Type here" matches its name but is not known, and "Ask
    // anything" under the name "Search" is known but does not match, so both are kept.
    const Case cases[] = {
        {"the Value pattern wins", "Ask anything", "typed", "other", "typed"},
        {"an empty value", "Search", "", std::nullopt, ""},
        {"placeholder Ask anything", "Ask anything", std::nullopt, "Ask anything", ""},
        {"placeholder Message ChatGPT, with blanks", "Message ChatGPT", std::nullopt, " Message ChatGPT\n", ""},
        {"placeholder Do anything", "Do anything", std::nullopt, "Do anything", ""},
        {"a name that is no placeholder", "Type here", std::nullopt, "Type here", "Type here"},
        {"a placeholder text under another name", "Search", std::nullopt, "Ask anything", "Ask anything"},
        {"typed text stays untrimmed", "Ask anything", std::nullopt, " hello\n", " hello\n"},
        {"cut at 120000 characters", "Ask anything", std::nullopt, long_text, long_text.substr(0, 120'000)},
        {"characters, not bytes", "Ask anything", std::nullopt, wide, std::string(119'999, 'a') + "\xC3\xA9"},
        {"no pattern", "Ask anything", std::nullopt, std::nullopt, ""},
    };
    GptDesk d;
    for (const auto& c : cases) {
        auto n = std::make_shared<FakeNode>();
        n->name = c.name;
        n->value = c.value;
        n->text = c.text;
        EXPECT_EQ(element_value(d.fake->element(n)), c.expected) << c.what;
    }
}

TEST(GptSnapshot, ListsTheWindowsControlsForThePhone) {
    GptDesk d;
    FakeGptScript script;
    // Five messages don't fit on the fake's page, so the snapshot shows the last two and the
    // others are scrolled out of view.
    script.messages = {"one", "two", "three", "four", "five"};
    FakeOredorWindow gpt(d.fake, d.clock, script);
    auto snapshot = d.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["window"], std::to_string(*gpt.window()));
    // The header band right of the sidebar; the app's name at the corner and
    // the control with an overlong id stay out.
    EXPECT_EQ((*snapshot)["context"], "ChatGPT 4o\nTrip plan");
    std::vector<std::string> texts;
    std::vector<std::int64_t> orders;
    for (const auto& node : (*snapshot)["nodes"]) {
        texts.push_back(node["text"]);
        orders.push_back(node["order"]);
    }
    // Caption buttons, the blank icon, the collapsed button, the password box
    // and the messages scrolled out of view are left out, yet still count
    // for the order of the nodes after them.
    EXPECT_EQ(texts, (std::vector<std::string>{"ChatGPT", "ChatGPT 4o", "Trip plan", "New chat", "Search",
                                               "Trip plan", "Recipes", "Choose model", "", "four", "five",
                                               "Ask anything", "Send prompt"}));
    // The gaps are the controls left out. For example, the scroll area is 16 and "four" is 20,
    // because the three hidden messages took 17, 18 and 19.
    EXPECT_EQ(orders, (std::vector<std::int64_t>{4, 5, 6, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23}));
    const auto& nodes = (*snapshot)["nodes"];
    EXPECT_EQ(nodes[8]["role"], "scroll");
    // The last part of the id is handed out by the fake, so it is read from the node instead of
    // being written down.
    EXPECT_EQ(nodes[8]["id"], fmt::format("42.-1.{}", gpt.conversation->runtime_id[2]));
    EXPECT_EQ(nodes[11]["role"], "edit");
    EXPECT_EQ(nodes[11]["value"], "");  // only the placeholder shows
    EXPECT_EQ(nodes[12]["enabled"], false);
    // The renderer was asked for its accessibility tree.
    EXPECT_EQ(d.fake->woken, std::vector<platform::WindowHandle>{*gpt.window() + 1});
}

TEST(GptSnapshot, SaysWhatIsMissing) {
    struct Case {
        const char* what;
        bool open;
        bool inaccessible;
        bool system_desktop;
        std::string error;
    };
    const Case cases[] = {
        {"no app window", false, false, false, std::string(k_gpt_not_open)},
        {"a renderer that lists nothing", true, true, false, std::string(k_gpt_no_controls)},
        {"this system's own desktop", true, false, true, std::string(k_gpt_not_open)},
    };
    for (const auto& c : cases) {
        GptDesk d;
        FakeGptScript script;
        script.open = c.open;
        script.inaccessible = c.inaccessible;
        FakeOredorWindow gpt(d.fake, d.clock, script);
        // The fake window stays open while the state is pointed at the real desktop. Getting "not
        // open" shows that the snapshot looks at the state's desktop and not at the fake.
        if (c.system_desktop) d.t.state->desktop = platform::system_desktop();
        EXPECT_EQ(d.snapshot().error(), c.error) << c.what;
    }
}

TEST(StartCodex, StartsAndWaitsForCodexInVirtualTime) {
    struct Case {
        const char* what;
        bool codex_open;
        // Counted from the start script; -1 means that the window never comes.
        std::int64_t appears_after_ms;
        std::optional<std::string> script_fault;
        Result<bool> expected;
        std::size_t scripts;
        std::int64_t elapsed_ms;
    };
    // The result is true when Codex was started and false when it was open already. Once the
    // window appears, another 4,000 ms pass: 2,000 + 4,000 = 6,000 and 30,000 + 4,000 = 34,000. If
    // it never appears, the wait ends at 30,000 without that extra time.
    const Case cases[] = {
        {"already open", true, 0, std::nullopt, false, 0, 0},
        {"opens after 2 s", false, 2000, std::nullopt, true, 1, 6000},
        {"opens at the last look", false, 30'000, std::nullopt, true, 1, 34'000},
        {"never opens", false, -1, std::nullopt, tl::unexpected(std::string(k_codex_did_not_open)), 1, 30'000},
        {"PowerShell can't start", false, 0, "The system cannot find the file specified.",
         tl::unexpected(std::string("The system cannot find the file specified.")), 0, 0},
    };
    for (const auto& c : cases) {
        GptDesk d;
        // ChatGPT is open in all the cases, so its window must not be taken for Codex.
        FakeOredorWindow chatgpt(d.fake, d.clock, FakeGptScript{});
        FakeGptScript script = FakeGptScript::from_json({{"app", "codex"}});
        script.open = c.codex_open;
        script.appears_after_ms = c.appears_after_ms;
        FakeOredorWindow codex(d.fake, d.clock, script);
        d.fake->script_fault = c.script_fault;
        EXPECT_EQ(start_codex_if_absent(d.driver), c.expected) << c.what;
        // Has to stop the test on a mismatch, because the checks below read the first script. One
        // that could not be started is not recorded, so that case expects none.
        ASSERT_EQ(d.fake->scripts.size(), c.scripts) << c.what;
        EXPECT_EQ(d.clock->elapsed(), c.elapsed_ms) << c.what;
        if (c.scripts == 0) continue;
        // The package is activated with its accessibility tree on.
        EXPECT_NE(d.fake->scripts[0].find("Get-AppxPackage -Name OpenAI.Codex"), std::string::npos);
        EXPECT_NE(d.fake->scripts[0].find("'!App', '--force-renderer-accessibility'"), std::string::npos);
    }
}

TEST(GptLock, SerialisesAndOutlivesAHolderThatFailed) {
    GptDesk d;
    FakeOredorWindow gpt(d.fake, d.clock, FakeGptScript{});
    auto snapshot = d.snapshot();
    ASSERT_TRUE(snapshot);
    nlohmann::json body = {{"window", (*snapshot)["window"]}, {"role", "button"}, {"text", "New chat"},
                           {"action", "click"}};
    // The id is handed out by the fake, so it is taken from the snapshot. The action would be
    // refused without it and the callback below would never run.
    for (const auto& node : (*snapshot)["nodes"])
        if (node["text"] == "New chat") body["id"] = node["id"];

    // An action that is still pressing holds off a snapshot until it is done.
    std::promise<void> entered;
    std::promise<void> release;
    // Shared, because the callback is stored as a copyable function and a plain future can't be
    // copied.
    auto released = release.get_future().share();
    gpt.new_chat->on_invoke = [&entered, released]() -> platform::PatternResult<void> {
        entered.set_value();
        // The limit lets a failing test come to an end instead of hanging: if an assertion returns
        // early, the future's destructor still waits for this thread.
        released.wait_for(std::chrono::seconds(10));
        return {};
    };
    auto acting = std::async(std::launch::async, [&] { return d.act(body); });
    // The snapshot may start only once the action is known to be inside the press and so holds the
    // lock. Started earlier, it could get the lock first and finish, and the check below would
    // fail.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto reading = std::async(std::launch::async, [&] { return d.snapshot(); });
    // Real time, not the virtual clock: a snapshot that ignored the lock would be ready well
    // within these 100 ms.
    EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Must come before both get calls, since the action is waiting for it and the snapshot is
    // waiting for the action.
    release.set_value();
    EXPECT_TRUE(acting.get());
    EXPECT_TRUE(reading.get());

    // A holder that ends abnormally leaves the lock usable for the next one.
    gpt.new_chat->on_invoke = []() -> platform::PatternResult<void> { throw std::runtime_error("gone"); };
    EXPECT_THROW((void)d.act(body), std::runtime_error);
    EXPECT_TRUE(d.snapshot());
}

}  // namespace
}  // namespace orvel::desktop
