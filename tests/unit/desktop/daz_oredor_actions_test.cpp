/*
 * Plays the phone's part against a fake ChatGPT or Codex window. A snapshot is taken, an action
 * body is built from one of its nodes and handed back through gpt_action, and the outcome is read
 * from the reply, the fake app's own state and the log of input that reached the desktop. Bodies
 * come from the last snapshot, so a test whose window has changed refreshes before it reads new
 * node values. Time is virtual, so waits are recorded rather than slept. The last test sends the
 * same traffic through the HTTP handlers and checks status codes, the access code and recovery
 * after an exception.
 */
#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/daz_oredor/actions.hpp"
#include "desktop/daz_oredor/routes.hpp"
#include "desktop/claude_desktop/window.hpp"
#include "desktop/deps.hpp"
#include "desktop/window_hands.hpp"
#include "fakes/fake_oredor_window.hpp"
#include "support/route_access.hpp"
#include "support/run_task.hpp"
#include "support/stepping_clock.hpp"
#include "support/test_state.hpp"

namespace orvel::desktop {
namespace {

using nlohmann::json;
using test::FakeGptScript;
using test::FakeOredorWindow;

// A ChatGPT window on a fake desktop in virtual time, and the phone's side:
// the last snapshot and action bodies built from its nodes.
struct GptPhone {
    // The fake desktop has to be in the state before refresh runs, because refresh builds its
    // driver from that state. The script is fixed from here on, so a test sets its fields before
    // constructing this.
    explicit GptPhone(FakeGptScript script = {}) : gpt(fake, clock, std::move(script)) {
        t.state->desktop = fake->desktop();
        refresh();
    }

    // ASSERT_TRUE returns from the function it stands in, which needs a void function. When the
    // snapshot fails, the previous one stays in place and the test is marked as failed.
    void refresh() {
        auto taken = gpt_snapshot(driver_of(desktop_deps(t.state, hands)), *hands);
        ASSERT_TRUE(taken) << taken.error();
        snapshot = *taken;
    }
    // The first node with exactly this text wins. "Trip plan" is both a header text and a chat in
    // the sidebar, and the header comes first, so asking for it gives the plain text, which can't
    // be clicked.
    json node(std::string_view text) const {
        for (const auto& n : snapshot["nodes"])
            if (n["text"] == text) return n;
        ADD_FAILURE() << "no node " << text;
        return json::object();
    }
    // Copies id, role and text as the snapshot gave them, which is what the action later compares
    // with the live control. The node's value is not sent along, and without an input the key is
    // absent rather than null.
    json body(std::string_view text, std::string action, std::optional<std::string> input = std::nullopt) const {
        auto n = node(text);
        json b = {{"window", snapshot["window"]}, {"id", n["id"]}, {"role", n["role"]}, {"text", n["text"]},
                  {"action", std::move(action)}};
        if (input) b["input"] = *input;
        return b;
    }
    Result<json> act(json b) { return gpt_action(driver_of(desktop_deps(t.state, hands)), *hands, std::move(b)); }

    // Members are initialised in the order they are declared: t needs the clock, and gpt needs
    // both the fake desktop and the clock, so these two come first.
    std::shared_ptr<test::FakeDesktop> fake = test::FakeDesktop::make();
    std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
    test::TestState t{Settings{}, clock};
    std::shared_ptr<WindowHands> hands = std::make_shared<WindowHands>();
    FakeOredorWindow gpt;
    json snapshot;
};

// The name of the message box. It stays the node's text when a draft is in the box, as the draft
// shows up under "value", so the box can be found by it throughout.
const std::string k_box = "Ask anything";

TEST(GptAction, RefusesWhenTheScreenIsNotWhatThePhoneSaw) {
    GptPhone p;
    // This id is absent from the snapshot, yet the window still has the control. The expected
    // answer is therefore "not visible", while an id the window doesn't know gives "screen
    // changed".
    const std::string share_id = "42.5100.9";  // the collapsed "Share" button
    struct Case {
        const char* what;
        json body;
        std::string_view error;
    };
    // Starts from a body that would be accepted and alters a single field, so a refusal can be put
    // down to that field alone.
    auto click = [&](auto change) {
        json b = p.body("New chat", "click");
        change(b);
        return b;
    };
    // The window must match as text: the right number sent as a JSON number is still refused. The
    // array body has neither window nor id and gets the window error, so the window is checked
    // before the id.
    const Case cases[] = {
        {"window sent as a number", click([&](json& b) { b["window"] = std::stoll(b["window"].get<std::string>()); }),
         k_gpt_window_changed},
        {"no window", click([](json& b) { b.erase("window"); }), k_gpt_window_changed},
        {"another window", click([](json& b) { b["window"] = "12"; }), k_gpt_window_changed},
        {"a body that is no object", json::array({1, 2}), k_gpt_window_changed},
        {"no id", click([](json& b) { b.erase("id"); }), k_gpt_missing_control},
        {"an id that is no text", click([](json& b) { b["id"] = 7; }), k_gpt_missing_control},
        {"an unknown id", click([](json& b) { b["id"] = "42.5100.999"; }), k_gpt_screen_changed},
        {"a control that stopped being shown", click([&](json& b) { b["id"] = share_id; }), k_gpt_not_visible},
        {"the name changed", click([](json& b) { b["text"] = "New thread"; }), k_gpt_screen_changed},
        {"the role changed", click([](json& b) { b["role"] = "edit"; }), k_gpt_screen_changed},
        {"no role", click([](json& b) { b.erase("role"); }), k_gpt_screen_changed},
        {"no text", click([](json& b) { b.erase("text"); }), k_gpt_screen_changed},
        // Checked before the action is looked at.
        {"a disabled button", p.body("Send prompt", "up"), k_gpt_disabled},
        {"scrolling an edit box", p.body(k_box, "up"), k_gpt_unsupported},
        {"clicking a text", p.body("Trip plan", "click"), k_gpt_unsupported},
        {"typing into a button", p.body("New chat", "type", "hi"), k_gpt_unsupported},
        {"an unknown action", p.body("New chat", "press"), k_gpt_unsupported},
        {"an action that is no text", click([](json& b) { b["action"] = 1; }), k_gpt_unsupported},
    };
    ASSERT_EQ(p.gpt.script.messages.size(), 4u);
    for (const auto& c : cases) EXPECT_EQ(p.act(c.body).error(), c.error) << c.what;
    // All the cases ran against the same window, so these two lines cover the whole table: no
    // refused action pressed the button or sent any input before it was turned down.
    EXPECT_EQ(p.gpt.new_chats, 0);
    EXPECT_TRUE(p.fake->input_log.empty());
}

TEST(GptAction, PressesWithTheFirstPatternTheControlHas) {
    GptPhone p;
    ASSERT_EQ(p.act(p.body("New chat", "click")), json({{"ok", true}}));
    EXPECT_EQ(p.gpt.new_chats, 1);
    // "Recipes" is pressed by selecting it and "Search" by toggling it. Neither adds a line to the
    // input log, so their effect is read from the fake's nodes and the log still holds just the
    // invoke.
    ASSERT_TRUE(p.act(p.body("Recipes", "click")));
    EXPECT_EQ(p.gpt.chats[1]->selected, true);
    ASSERT_TRUE(p.act(p.body("Search", "click")));
    EXPECT_EQ(p.gpt.search->toggled, true);
    EXPECT_TRUE(p.fake->input_log == std::vector<std::string>{"invoke New chat"});

    // No pattern at all: the window comes forward and the centre is clicked.
    const auto& r = p.gpt.model_picker->rect;
    // The centre is the integer midpoint of the edges: left 10 and right 110 would give 60. The
    // move is searched for in the whole log, since the click is logged after it.
    ASSERT_TRUE(p.act(p.body("Choose model", "click")));
    EXPECT_TRUE(p.gpt.menu_open);
    EXPECT_EQ(p.fake->foreground, p.gpt.window());
    EXPECT_EQ(p.fake->input_log.back(), "click Choose model");
    EXPECT_NE(std::find(p.fake->input_log.begin(), p.fake->input_log.end(),
                        fmt::format("move {},{}", (r.left + r.right) / 2, (r.top + r.bottom) / 2)),
              p.fake->input_log.end());

    // A pattern call that fails is final: no click follows.
    p.gpt.new_chat->on_invoke = []() -> platform::PatternResult<void> {
        return tl::unexpected(platform::AutomationError{platform::PatternFailure::failed, "The operation failed."});
    };
    // The fake logs an invoke even when its callback fails, so one extra line is expected. A
    // fallback click would add its own move and click lines on top.
    const auto inputs = p.fake->input_log.size();
    EXPECT_EQ(p.act(p.body("New chat", "click")).error(), "The operation failed.");
    EXPECT_EQ(p.fake->input_log.size(), inputs + 1);  // the invoke only
    // A window that won't come forward stops the click.
    p.fake->front_refused = true;
    // The click on "Choose model" left the window in front. Clearing the foreground means the next
    // click has to bring it forward again, and that is what the fake now refuses.
    p.fake->foreground.reset();
    EXPECT_EQ(p.act(p.body("Choose model", "click")).error(), k_gpt_not_forward);
}

TEST(GptAction, TypesADraftAndSendsOnlyWhatArrived) {
    GptPhone p;
    // Text is delivered by pasting, so the clipboard is borrowed for a moment. The earlier content
    // has to be back once the action returns.
    p.fake->clipboard_text = "the person's own";
    ASSERT_TRUE(p.act(p.body(k_box, "type", "hello")));
    EXPECT_EQ(p.gpt.script.draft, "hello");
    EXPECT_TRUE(p.gpt.sent.empty());
    EXPECT_EQ(p.fake->clipboard_text, "the person's own");
    // Focus wait, focus settle, paste, clipboard restore.
    EXPECT_EQ(p.clock->waits(), (std::vector<std::int64_t>{100, 100, 350, 200}));

    // The draft now shows in the box and enables Send; a second message
    // would be pasted onto it.
    p.refresh();
    // These values exist only after the refresh; the first snapshot was taken while the box was
    // empty and Send disabled.
    EXPECT_EQ(p.node(k_box)["value"], "hello");
    EXPECT_EQ(p.node("Send prompt")["enabled"], true);
    // The body says nothing about the draft, so this refusal comes from reading the live box,
    // which still holds "hello".
    EXPECT_EQ(p.act(p.body(k_box, "send", "more")).error(), k_gpt_draft_waiting);
    ASSERT_TRUE(p.act(p.body("Send prompt", "click")));
    EXPECT_EQ(p.gpt.sent, std::vector<std::string>{"hello"});

    // Send: pasted, seen in the box, then Enter. Without an earlier
    // clipboard text the message stays on the clipboard.
    p.refresh();
    p.fake->clipboard_text.reset();
    // The blanks at both ends must survive: the text is compared unchanged in what was sent and on
    // the clipboard.
    const std::string message = "  Plan a weekend in Porto with trains only  ";
    ASSERT_TRUE(p.act(p.body(k_box, "send", message)));
    EXPECT_EQ(p.gpt.sent.back(), message);
    EXPECT_EQ(p.gpt.script.draft, "");
    EXPECT_EQ(p.fake->clipboard_text, message);
    // The last six log lines are the paste followed by Enter. Control is released before Enter
    // goes down, so Enter arrives as a plain key and not as a shortcut.
    const std::vector<std::string> keys(p.fake->input_log.end() - 6, p.fake->input_log.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"down control", "down v", "up v", "up control", "down enter", "up enter"}));
}

TEST(GptAction, SendStopsAtADraftItCannotSee) {
    // A long message is checked by its first 24 characters: a box that kept
    // only those still passes, one that lost the paste does not.
    const std::string message(500, 'x');
    struct Case {
        const char* what;
        bool paste_lost;
        // How many characters of the paste the box keeps. With 24 the box matches the part that is
        // compared and Enter follows; with 23 it is one short and the message is held back. Unused
        // when the paste is lost.
        std::size_t kept;
        bool sent;
    };
    const Case cases[] = {
        {"the paste was lost", true, 0, false},
        {"only the start arrived", false, 24, true},
        {"one character short", false, 23, false},
    };
    for (const auto& c : cases) {
        FakeGptScript script;
        script.paste_lost = c.paste_lost;
        GptPhone p(script);
        p.fake->clipboard_text = "mine";
        // The handler already in place is captured before it is replaced, so keys other than the
        // paste still reach it, Enter included. Returning true tells the fake that the key was
        // dealt with.
        if (!c.paste_lost) {
            // The app cuts what it is given.
            p.fake->on_key = [&p, kept = c.kept, earlier = p.fake->on_key](platform::Key key, bool control) {
                if (control && key == platform::Key::letter_v && p.fake->focused == p.gpt.box) {
                    p.gpt.set_draft(p.fake->clipboard_text->substr(0, kept));
                    return true;
                }
                return earlier(key, control);
            };
        }
        auto done = p.act(p.body(k_box, "send", message));
        EXPECT_EQ(done.has_value(), c.sent) << c.what;
        if (!c.sent) {
            EXPECT_EQ(done.error(), k_gpt_draft_unverified) << c.what;
            // The log ends with the release of control after the paste, which shows that the
            // unverified text was left unsent.
            EXPECT_EQ(p.fake->input_log.back(), "up control") << c.what;  // no Enter
        }
        // The clipboard is given back on both paths, whether the message was sent or refused.
        EXPECT_EQ(p.fake->clipboard_text, "mine") << c.what;
    }
}

TEST(GptAction, MessageAndDesktopFailures) {
    struct Case {
        const char* what;
        // Runs after the snapshot was taken and before the action, so the change is one the phone
        // has not seen. Null means that nothing is changed.
        std::function<void(GptPhone&)> setup;
        json input;
        std::string error;  // empty: accepted
    };
    // A missing or non-text input counts as a missing message, while text made up of blanks fails
    // the size check. The limit is inclusive: 100,000 bytes pass and 100,001 do not. The desktop's
    // own failures reach the phone with their wording unchanged.
    const Case cases[] = {
        {"no input", nullptr, nullptr, std::string(k_gpt_missing_message)},
        {"input that is no text", nullptr, 12, std::string(k_gpt_missing_message)},
        {"blanks and line feeds", nullptr, " \n\t\n ", std::string(k_gpt_message_size)},
        {"exactly 100,000 bytes", nullptr, std::string(100'000, 'a'), ""},
        {"100,001 bytes", nullptr, std::string(100'001, 'a'), std::string(k_gpt_message_size)},
        {"a draft already there", [](GptPhone& p) { p.gpt.set_draft("half"); }, "hi",
         std::string(k_gpt_draft_waiting)},
        {"a locked desktop", [](GptPhone& p) { p.fake->front_refused = true; }, "hi", std::string(k_gpt_not_forward)},
        {"a box that won't take the focus",
         [](GptPhone& p) {
             // Two outcomes are told apart here: the focus staying on another control gives the
             // app's own message, while no focused control at all passes on the desktop's error.
             p.gpt.box->refuses_focus = true;
             p.fake->focused = p.gpt.new_chat;
         },
         "hi", std::string(k_gpt_no_focus)},
        {"nothing has the focus", [](GptPhone& p) { p.gpt.box->refuses_focus = true; }, "hi", "nothing has the focus"},
        {"a clipboard that won't take the text", [](GptPhone& p) { p.fake->clipboard_fault = "Access is denied."; },
         "hi", "Access is denied."},
        {"keys that can't be sent", [](GptPhone& p) { p.fake->input_fault = "The input was blocked."; }, "hi",
         "The input was blocked."},
    };
    for (const auto& c : cases) {
        // A fresh window and desktop for each case, so a fault set by one can't leak into the
        // next.
        GptPhone p;
        if (c.setup) c.setup(p);
        auto b = p.body(k_box, "type");
        if (!c.input.is_null()) b["input"] = c.input;
        auto done = p.act(b);
        if (c.error.empty()) EXPECT_TRUE(done) << c.what;
        else EXPECT_EQ(done.error(), c.error) << c.what;
    }
}

TEST(GptAction, ScrollsTheConversationByPages) {
    FakeGptScript script;
    script.messages = {"one", "two", "three", "four", "five"};
    GptPhone p(script);
    // Takes a new snapshot first, since scrolling changes which messages are listed. Texts with a
    // top of 120 or less belong to the header and are left out, so what remains is the messages on
    // the current page.
    auto shown = [&p] {
        p.refresh();
        std::vector<std::string> out;
        for (const auto& n : p.snapshot["nodes"])
            if (n["role"] == "text" && n["top"] > 120) out.push_back(n["text"]);
        return out;
    };
    // The conversation area has no name, so it is looked up by its empty text. Pages hold two
    // messages counted from the newest: four and five, then two and three, then one alone.
    ASSERT_TRUE(p.act(p.body("", "down")));  // already at the newest page
    EXPECT_EQ(shown(), (std::vector<std::string>{"four", "five"}));
    ASSERT_TRUE(p.act(p.body("", "up")));
    EXPECT_EQ(shown(), (std::vector<std::string>{"two", "three"}));
    ASSERT_TRUE(p.act(p.body("", "up")));
    ASSERT_TRUE(p.act(p.body("", "up")));
    EXPECT_EQ(shown(), (std::vector<std::string>{"one"}));
    ASSERT_TRUE(p.act(p.body("", "down")));
    EXPECT_EQ(shown(), (std::vector<std::string>{"two", "three"}));
    // Three scrolls up were asked for but only two could move the view. The third is still passed
    // to the control at the top and is no error.
    EXPECT_EQ(std::count(p.fake->input_log.begin(), p.fake->input_log.end(), "page up"), 3);

    // Takes the paging support away from the control. The node can still be found, so the error
    // comes from the scroll call itself.
    p.gpt.conversation->on_page_scroll = nullptr;
    EXPECT_EQ(p.act(p.body("", "up")).error(), "the control doesn't support that");
}

TEST(GptRoutes, AnswerSnapshotsAndActionsWithTheirStatuses) {
    Runtime runtime;
    Settings settings;
    settings.access_code = "code123";
    auto clock = std::make_shared<test::SteppingClock>();
    test::TestState t(settings, clock);
    auto deps = desktop_deps(t.state, std::make_shared<WindowHands>());
    http::Request request;
    request.headers.add("authorization", "Bearer code123");
    // Runs the handler to its end and unwraps a plain response; std::get throws if the reply is of
    // another kind.
    auto answer = [&](Task<http::Reply> task) { return std::get<http::Response>(test::run_task(runtime, std::move(task))); };
    auto message = [](const http::Response& r) { return json::parse(r.body)["error"]["message"]; };

    // This system's own desktop: honest errors, nothing started.
    auto screen = answer(get_gpt_screen(deps, request));
    EXPECT_EQ(screen.status, 503);
    EXPECT_EQ(message(screen), k_gpt_not_open);
    // An empty body gets "not open" rather than a complaint about its fields, so the window is
    // looked for before the body is examined. The same message is a 503 when reading and a 409
    // when acting.
    request.json = json::object();
    auto acted = answer(post_gpt_action(deps, request));
    EXPECT_EQ(acted.status, 409);
    EXPECT_EQ(message(acted), k_gpt_not_open);

    // On the fake desktop Codex is started first and its window is shown.
    auto fake = test::FakeDesktop::make();
    FakeOredorWindow chatgpt(fake, clock, FakeGptScript{});
    auto codex_script = FakeGptScript::from_json({{"app", "codex"}, {"open", false}, {"appears_after_ms", 1500}});
    FakeOredorWindow codex(fake, clock, codex_script);
    // deps was made before this line and is used unchanged afterwards, so the handlers have to
    // fetch the desktop from the shared state at the time of the request.
    t.state->desktop = fake->desktop();
    screen = answer(get_gpt_screen(deps, request));
    ASSERT_EQ(screen.status, 200) << screen.body;
    auto snapshot = json::parse(screen.body);
    EXPECT_EQ(snapshot["window"], std::to_string(*codex.window()));
    EXPECT_EQ(snapshot["context"], "GPT-5 Codex\nTrip plan");
    EXPECT_EQ(t.lines("info"), std::vector<std::string>{"Started Codex for the phone"});

    for (const auto& node : snapshot["nodes"])
        if (node["text"] == "New chat")
            request.json = {{"window", snapshot["window"]}, {"id", node["id"]}, {"role", "button"},
                            {"text", "New chat"}, {"action", "click"}};
    acted = answer(post_gpt_action(deps, request));
    EXPECT_EQ(acted.status, 200);
    EXPECT_EQ(acted.body, R"({"ok":true})");
    EXPECT_EQ(codex.new_chats, 1);
    // ChatGPT's window is open and its handle is valid, but Codex is the window being shown, so
    // the action is refused instead of being redirected.
    request.json["window"] = std::to_string(*chatgpt.window());
    acted = answer(post_gpt_action(deps, request));
    EXPECT_EQ(acted.status, 409);
    EXPECT_EQ(message(acted), k_gpt_window_changed);

    // An action that breaks down is a 500, and the next request still gets
    // the window: the lock was let go.
    codex.new_chat->on_invoke = []() -> platform::PatternResult<void> { throw std::runtime_error("the app hung up"); };
    // The right window has to go back in, or the request would stop at the window check and never
    // reach the throwing callback.
    request.json["window"] = snapshot["window"];
    acted = answer(post_gpt_action(deps, request));
    EXPECT_EQ(acted.status, 500);
    EXPECT_EQ(message(acted), "the app hung up");
    EXPECT_EQ(answer(get_gpt_screen(deps, request)).status, 200);

    // Dropping the headers removes the access code. The handlers are then called the way the
    // server calls them, and both routes must answer 401.
    request.headers = {};
    for (auto [method, path, handler] : {std::tuple{"GET", "/v1/orvel/gpt/screen", &get_gpt_screen},
                                         std::tuple{"POST", "/v1/orvel/gpt/action", &post_gpt_action}}) {
        request.method = method;
        request.path = path;
        // The handler pointer is copied into the lambda by an init-capture, so the stored function
        // does not depend on the loop's binding.
        http::Handler served = [deps, handler = handler](http::Request r) { return handler(deps, std::move(r)); };
        EXPECT_EQ(answer(testing::answer_as_served(t.state, request, served)).status, 401) << path;
    }
}

}  // namespace
}  // namespace orvel::desktop
