// The Claude Desktop routes and the chat core's Claude Desktop rows over the
// real route table on 127.0.0.1, against the scripted Claude Desktop in
// virtual time, and against this system's own desktop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/encoding.hpp"
#include "desktop/claude_desktop/routes.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_claude.hpp"
#include "support/stepping_clock.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using test::FakeClaudeDesktop;
using test::FakeClaudeScript;

// The index folder inside the temporary home; the trailing slash lets write_session append the
// file's path directly.
constexpr const char* k_sessions = "home/me/.config/Claude/claude-code-sessions/";

// One user message with plain text. The id key is left out altogether when msg_id is empty, so
// such a body has nothing by which it could be recognised as a repeat.
json chat_body(const std::string& model, const std::string& text, const std::string& msg_id = "") {
    json body = {{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    if (!msg_id.empty()) body["orvel_msg_id"] = msg_id;
    return body;
}

// A served route table whose state drives a scripted Claude Desktop.
class ClaudeDesktopRoutes : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so home, clock and fake exist before
    // server and claude are built from them. Server and claude share one clock, which keeps both
    // sides in the same virtual time. TEST_F needs a constructor without arguments, hence the
    // default script.
    explicit ClaudeDesktopRoutes(FakeClaudeScript script = with_chats())
        : home(test::k_linux_home), server(test::refusing_url(), {}, clock), claude(fake, clock, std::move(script)) {
        // Swaps in the fake desktop before a test sends its first request; without it the routes
        // would act on whatever desktop the state was built with.
        server.ts.state->desktop = fake->desktop();
        // Keeps saved attachments inside the test's temporary folder, at a path the attachment
        // test can predict.
        server.set_settings([&](Settings& s) { s.claude_reply_dir = (server.ts.dir.path() / "attachments").string(); });
    }

    // "Notes" is open at the start, so a delivery to "Plan" or "Trip" shows that the chat was
    // really switched. The order matters too: the chat list test expects "Plan" first and the
    // rename test looks for "Trip" at index 2.
    static FakeClaudeScript with_chats() {
        FakeClaudeScript script;
        script.chats = {{"Plan", "Running"}, {"Notes", ""}, {"Trip", "Needs input"}};
        script.open_chat = "Notes";
        return script;
    }

    httplib::Result get(const std::string& path) {
        return server.client->Get(path, {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    }
    httplib::Result post(const std::string& path, const json& body) { return server.post(body, {}, path); }
    // Writes one index entry. The title is what ties it to a sidebar row, and a greater `at` makes
    // it the newer one.
    void write_session(const std::string& file, const std::string& title, const std::string& id, std::int64_t at) {
        home.write(k_sessions + file, json{{"title", title}, {"cliSessionId", id}, {"lastActivityAt", at}}.dump());
    }
    // Requests are handled on other threads, so the list is copied while the fake's lock is held
    // and the caller gets its own copy.
    std::vector<std::string> sent() {
        std::lock_guard held(fake->lock());
        return claude.sent;
    }

    // Keep this order of declaration: server takes the clock, and claude takes both fake and
    // clock, while they are being constructed.
    test::ClaudeHome home;
    std::shared_ptr<test::SteppingClock> clock = std::make_shared<test::SteppingClock>();
    std::shared_ptr<test::FakeDesktop> fake = test::FakeDesktop::make();
    test::ChatServer server;
    FakeClaudeDesktop claude;
};

TEST_F(ClaudeDesktopRoutes, ChatCompletionsTypeIntoTheNamedChatOnce) {
    auto r = server.post(chat_body("claude-desktop/Plan", "Hello Claude", "m1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"delivered":true})");
    EXPECT_EQ(sent(), std::vector<std::string>{"Hello Claude"});
    // The script opened "Notes", so the delivery itself must have selected "Plan" before typing.
    EXPECT_EQ(claude.open_chat, "Plan");

    // The same text under the same id "m1", as when a phone retries: it is answered as a repeat,
    // and the count of sent messages stays at 1.
    auto again = server.post(chat_body("claude-desktop/Plan", "Hello Claude", "m1"));
    ASSERT_TRUE(again);
    EXPECT_EQ(json::parse(again->body)["orvel_repeat"], true);
    EXPECT_EQ(sent().size(), 1u);

    // A stream asked for still gets the one JSON answer.
    json streamed = chat_body("claude-desktop/Trip", "Second");
    streamed["stream"] = true;
    auto s = server.post(streamed);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, R"({"delivered":true})");

    auto info = server.lines("info");
    // The log tells both outcomes apart: the delivery that was typed and the repeat that was not.
    EXPECT_NE(std::find(info.begin(), info.end(), "Typing your message into Claude Desktop \u2192 Plan"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Already typed in; not again"), info.end());
}

TEST_F(ClaudeDesktopRoutes, DeliveriesTypeOneAfterTheOther) {
    // The first message's Enter is held until the test lets it go.
    std::mutex lock;
    std::condition_variable changed;
    // Both flags are guarded by `lock`: `holding` tells the test that the first message has
    // reached its Enter, and `let_go` tells the key handler to go on.
    bool holding = false, let_go = false;
    // Wraps the scripted key handler. The capture copies the old handler before the assignment
    // replaces it; captured by reference, the wrapper would call itself without end.
    fake->on_key = [&, claude_keys = fake->on_key](platform::Key key, bool control) {
        // Only an Enter pressed before anything was sent is held; by the time of the second
        // message's Enter, "first" is already in the list.
        if (key == platform::Key::enter && claude.sent.empty()) {
            std::unique_lock held(lock);
            holding = true;
            changed.notify_all();
            // The wait is bounded, so a test that fails before setting let_go doesn't block the
            // server's thread for good.
            changed.wait_for(held, std::chrono::seconds(10), [&] { return let_go; });
        }
        // The key still has to reach the scripted app, or the held message would not be sent at
        // all.
        return claude_keys(key, control);
    };
    // Each call has its own client, so the two requests can be under way at once. The 20 s read
    // timeout outlasts the 10 s the Enter may be held, and 0 stands for no answer at all.
    auto send = [&](std::string title, std::string text) {
        httplib::Client client("127.0.0.1", server.served->port());
        client.set_read_timeout(20, 0);
        auto r = client.Post(test::k_chat_path, {{"Authorization", std::string("Bearer ") + test::k_chat_code}},
                             chat_body("claude-desktop/" + title, text).dump(), "application/json");
        return r ? r->status : 0;
    };
    // Counts deliveries that have got as far as their "Typing…" log line, which is written once a
    // delivery has its turn.
    auto typing = [&] {
        auto info = server.lines("info");
        return std::count_if(info.begin(), info.end(), [](const std::string& l) { return l.starts_with("Typing"); });
    };
    auto first = std::async(std::launch::async, send, "Plan", "first");
    {
        // Starting the second send only after the first sits in its Enter fixes which one comes
        // first; otherwise either could win.
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(10), [&] { return holding; }));
    }
    auto second = std::async(std::launch::async, send, "Trip", "second");
    // Real time, not the stepping clock: it gives the second request a chance to arrive and, if
    // deliveries overlapped, to write its log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The second waits at the gate, before its log line.
    EXPECT_EQ(typing(), 1);
    {
        std::lock_guard held(lock);
        // Set under the lock, so the change can't slip in between the waiter's check of let_go and
        // its going to sleep.
        let_go = true;
    }
    changed.notify_all();
    // get() blocks until the request is answered, so both deliveries are complete before the log
    // and the sent list are checked.
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    EXPECT_EQ(typing(), 2);
    // The texts arrive whole and in order of arrival; overlapping deliveries could mix their keys
    // or swap places.
    EXPECT_EQ(sent(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ClaudeDesktopRoutes, AttachmentsArePastedOrNamed) {
    // The media type is made up and the bytes are no real image: what decides the handling here is
    // the kind of the content part, image_url or file.
    auto data = [](std::string_view bytes) { return "data:x/y;base64," + base64_encode(bytes); };
    json content = json::array({
        {{"type", "image_url"}, {"image_url", {{"url", data("JPEG")}}}},
        {{"type", "file"}, {"file", {{"filename", "report.docx"}, {"file_data", data("DOCX")}}}},
    });
    // The last message is the assistant's, so the route has to pick the user's message rather than
    // simply the final one.
    json body = {{"model", "claude-desktop/Plan"},
                 {"messages", json::array({{{"role", "user"}, {"content", content}},
                                           {{"role", "assistant"}, {"content", "earlier answer"}}})}};
    auto r = server.post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"delivered":true})");
    auto attachments = server.ts.dir.path() / "attachments";
    ASSERT_EQ(claude.sent.size(), 1u);
    // Only a docx and no text: the typed text is the note alone.
    EXPECT_TRUE(claude.sent[0].starts_with("Sent from the phone, saved on this PC: " + attachments.string() + "/"));
    // Together with the check above this pins the folder and the file name, but leaves open what
    // the path has in between.
    EXPECT_TRUE(claude.sent[0].ends_with("/report.docx"));
    // The photo travels as a pasted file and the docx only as a path in the text, so the one
    // message carries exactly one file.
    ASSERT_EQ(claude.sent_files.size(), 1u);
    ASSERT_EQ(claude.sent_files[0].size(), 1u);
    EXPECT_EQ(claude.sent_files[0][0].parent_path(), attachments);
    // The two blanks come from the empty text between the colon and the photo count. The docx
    // isn't counted in this line.
    EXPECT_EQ(server.lines("in").back(), "127.0.0.1 → claude-desktop/Plan:  (+1 photo)");
}

TEST_F(ClaudeDesktopRoutes, FailedDeliveriesAnswer502AndMayBeSentAgain) {
    // The second copy of a message that failed is tried again, not taken for a repeat.
    const std::pair<json, std::string> cases[] = {
        {chat_body("claude-desktop/Gone", "Hi", "m2"),
         "Claude Desktop: Bad connection \u2014 couldn't reach \u201cGone\u201d just now. Try again."},
        {chat_body("claude-desktop/Gone", "Hi", "m2"),
         "Claude Desktop: Bad connection \u2014 couldn't reach \u201cGone\u201d just now. Try again."},
    };
    // Both rounds carry the id "m2". If a failed delivery were remembered, the second round would
    // be answered as a repeat instead of with 502.
    for (const auto& [body, text] : cases) {
        auto r = server.post(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(test::error_message(r), text);
    }
    // Text of nothing but blanks and line breaks counts as empty and is refused as a bad request,
    // before any delivery.
    auto empty = server.post(chat_body("claude-desktop/Plan", "  \n "));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    EXPECT_EQ(test::error_message(empty), "Nothing to send.");

    // Called back before it was typed: not typed, and the phone hears why.
    auto cancelled = post("/v1/orvel/claude/cancel", {{"text", " Never mind "}});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->body, R"({"cancelled":true})");
    auto r = server.post(chat_body("claude-desktop/Plan", "Never mind"));
    ASSERT_TRUE(r);
    EXPECT_EQ(test::error_message(r), "Claude Desktop: Cancelled from the phone");
    // Covers the whole test: the unreachable chat, the blank text and the cancelled message all
    // left nothing typed.
    EXPECT_TRUE(sent().empty());
}

TEST_F(ClaudeDesktopRoutes, ChatsNamedBySessionIdAndTheModelSwitch) {
    // The index turns "sess-1" into the title "Trip", and that title is then looked up among the
    // scripted chats.
    write_session("acct/g/one.json", "Trip", "sess-1", 5);
    auto r = server.post(chat_body("claude-desktop-id/sess-1", "/model opus"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"delivered":true})");
    EXPECT_EQ(claude.open_chat, "Trip");
    // "Switch model" is pressed after the answer, once Claude Desktop shows it.
    for (int i = 0; i < 500; ++i) {
        std::lock_guard held(fake->lock());
        if (!claude.pressed.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard held(fake->lock());
        // Exactly one press: the command is typed like any message, and its confirmation is
        // pressed once.
        EXPECT_EQ(claude.pressed, std::vector<std::string>{"Switch model"});
    }
    // The press can be seen before its log line is written, so the line gets its own wait, at most
    // 500 rounds of 10 ms.
    for (int i = 0; i < 500 && server.lines("info").back() != "Pressed Switch model in Claude Desktop for the phone"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.lines("info").back(), "Pressed Switch model in Claude Desktop for the phone");

    // An id with no index entry gives no title to look for, so the answer is 404 rather than the
    // 502 of a delivery that was tried and failed.
    auto missing = server.post(chat_body("claude-desktop-id/sess-9", "Hi", "m3"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(test::error_message(missing), "That chat isn't open on this PC any more.");
}

TEST_F(ClaudeDesktopRoutes, ChatListFromTheIndexWithTheSidebarsStatus) {
    // Sidebar only: no ids, no activity, no log line.
    auto r = get("/v1/orvel/claude/chats");
    ASSERT_TRUE(r);
    // The whole object is compared, so an "id" key would fail the test. The order of the keys
    // doesn't matter.
    EXPECT_EQ(json::parse(r->body)["chats"][0], (json{{"lastActivity", 0}, {"status", "Running"}, {"title", "Plan"}}));
    EXPECT_TRUE(server.lines("info").empty());

    write_session("acct/g/a.json", "Plan", "s-a", 10);
    write_session("acct/g/b.json", "Elsewhere", "s-b", 30);
    write_session("acct/g/c.json", "Old plan", "s-a", 5);  // an older title of s-a
    home.write(std::string(k_sessions) + "acct/g/d.json", R"({"title": "Hidden", "cliSessionId": "s-d", "lastActivityAt": 50, "isArchived": true})");
    r = get("/v1/orvel/claude/chats");
    ASSERT_TRUE(r);
    // Once the index has sessions it decides the rows, so "Notes" and "Trip" vanish although the
    // sidebar shows them. The sidebar only adds a status by title: "Plan" is running, "Elsewhere"
    // has no row and gets an empty one. The archived session stays out despite having the latest
    // activity, 50.
    EXPECT_EQ(json::parse(r->body)["chats"],
              json::parse(R"([{"id": "s-b", "lastActivity": 30, "status": "", "title": "Elsewhere"},
                              {"id": "s-a", "lastActivity": 10, "status": "Running", "title": "Plan"}])"));
    // The full list of lines is compared, so this also shows that the sidebar-only request before
    // it logged nothing.
    EXPECT_EQ(server.lines("info"), std::vector<std::string>{"Phone opened Zerezi Rideri (2 chats)"});

    // The sidebar can't be read: the index alone.
    fake->remove_window(*claude.window());
    r = get("/v1/orvel/claude/chats");
    ASSERT_TRUE(r);
    // Row 1 is still "Plan", now without the "Running" that only the sidebar could supply.
    EXPECT_EQ(json::parse(r->body)["chats"][1]["status"], "");

    // The setting takes effect on the next request, and the route then refuses outright instead of
    // falling back to the index.
    server.set_settings([](Settings& s) { s.use_claude_desktop = false; });
    r = get("/v1/orvel/claude/chats");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(test::error_message(r), "Claude Desktop is switched off in Orvel Desktop.");
}

TEST_F(ClaudeDesktopRoutes, ControlsAnswerWhatTheyDid) {
    // Sets the scene for all the cases below: a question with two choices, a usage panel, and a
    // running answer that "stop" can end.
    claude.script.choices = {"Allow once", "Deny"};
    claude.script.question = "Claude wants to edit main.cpp";
    claude.script.usage_panel = {"Current session", "45%", "Resets 5 pm"};
    claude.answering = true;
    struct Case {
        std::string method, path;
        json body;
        int status;
        std::string answer;  // the body, or the error's message
    };
    // The cases share one scripted app, so their order matters. "allow ONCE" matches regardless of
    // case and uses up the question; after that "asking" finds no choices and "Allow" can't be
    // pressed. The usage label joins the panel's 45% and reset time with a 42% that isn't part of
    // the panel text set above.
    const Case cases[] = {
        {"GET", "/v1/orvel/claude/asking", nullptr, 200,
         R"({"choices":["Allow once","Deny"],"question":"Claude wants to edit main.cpp"})"},
        {"GET", "/v1/orvel/claude/usage", nullptr, 200, R"({"label":"Usage: 42% used, Session: 45%, Resets 5 pm"})"},
        {"POST", "/v1/orvel/claude/answer", {{"chat", "Notes"}}, 400, "Nothing to press."},
        {"POST", "/v1/orvel/claude/answer", {{"chat", "Notes"}, {"choice", "allow ONCE"}}, 200, R"({"pressed":true})"},
        {"GET", "/v1/orvel/claude/asking", nullptr, 200, R"({"choices":[]})"},
        {"POST", "/v1/orvel/claude/answer", {{"choice", "Allow"}}, 502,
         "Claude Desktop: Claude isn't offering \u201cAllow\u201d right now"},
        {"POST", "/v1/orvel/claude/stop", json::object(), 200, R"({"stopped":true})"},
        {"POST", "/v1/orvel/claude/new", {{"text", "   "}}, 400, "There was nothing to hand over."},
        {"POST", "/v1/orvel/claude/new", {{"text", " Start here"}}, 200, R"({"started":true})"},
        {"POST", "/v1/orvel/claude/rename", {{"chat", "Trip"}, {"name", " Holiday "}}, 200, R"({"renamed":true})"},
        {"POST", "/v1/orvel/claude/rename", {{"chat", "Nope"}, {"name", "x"}}, 502,
         "Claude Desktop: Bad connection \u2014 couldn't reach \u201cNope\u201d just now. Try again."},
    };
    for (const auto& c : cases) {
        auto r = c.method == "GET" ? get(c.path) : post(c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
        // A success is compared by its exact body, a failure by the message inside its error.
        EXPECT_EQ(r->status == 200 ? r->body : test::error_message(r), c.answer) << c.path << " " << c.body;
    }
    // Only the two successful presses appear, under the buttons' own spelling; the refused answers
    // pressed nothing.
    EXPECT_EQ(claude.pressed, (std::vector<std::string>{"Allow once", "Stop response"}));
    // The handed-over text keeps its leading blank, whereas the new name " Holiday " is trimmed,
    // as the next check shows.
    EXPECT_EQ(claude.sent, std::vector<std::string>{" Start here"});
    EXPECT_EQ(claude.script.chats[2].title, "Holiday");

    // Every route runs the guard.
    for (const char* path : {"/v1/orvel/claude/chats", "/v1/orvel/claude/usage", "/v1/orvel/claude/asking"}) {
        // Uses the client directly because get() would send the right code.
        auto refused = server.client->Get(path, {{"Authorization", "Bearer WRONG"}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << path;
    }
}

// This system has no Claude Desktop: each route says so, none hangs.
TEST(ClaudeDesktopRoutesOnThisSystem, AnswerWithTheirHonestError) {
    // An empty home, so there is no session index and "claude-desktop-id/abc" can't be resolved.
    test::ClaudeHome home(test::k_linux_home);
    // No fake desktop is installed here, unlike in the fixture. The stepping clock still keeps
    // waits for a window from costing real time.
    test::ChatServer server(test::refusing_url(), {}, std::make_shared<test::SteppingClock>());
    auto get = [&](const std::string& path) {
        return server.client->Get(path, {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    };
    struct Case {
        std::string method, path;
        json body;
        int status;
        std::string answer;
    };
    // Reading the chats or the usage gives 503, and a failed action gives 502 with the "Claude
    // Desktop: " prefix. "asking" and "cancel" succeed even with no app: no window simply means no
    // choices, and a cancel only needs the text. The unknown session id is a 404 here too.
    const Case cases[] = {
        {"GET", "/v1/orvel/claude/chats", nullptr, 503, "Claude Desktop isn't open"},
        {"GET", "/v1/orvel/claude/usage", nullptr, 503, "Claude Desktop isn't open"},
        {"GET", "/v1/orvel/claude/asking", nullptr, 200, R"({"choices":[]})"},
        {"POST", "/v1/orvel/claude/new", {{"text", "hi"}}, 502, "Claude Desktop: Claude Desktop isn't installed"},
        {"POST", "/v1/orvel/claude/stop", {{"chat", "x"}}, 502, "Claude Desktop: Claude Desktop isn't open"},
        {"POST", "/v1/orvel/claude/answer", {{"choice", "Allow"}}, 502, "Claude Desktop: Claude Desktop isn't open"},
        {"POST", "/v1/orvel/claude/rename", {{"chat", "a"}, {"name", "b"}}, 502,
         "Claude Desktop: Claude Desktop isn't open"},
        {"POST", "/v1/orvel/claude/cancel", {{"text", "x"}}, 200, R"({"cancelled":true})"},
        {"POST", test::k_chat_path, chat_body("claude-desktop/x", "hi"), 502,
         "Claude Desktop: Claude Desktop isn't installed"},
        {"POST", test::k_chat_path, chat_body("claude-desktop-id/abc", "hi"), 404,
         "That chat isn't open on this PC any more."},
    };
    for (const auto& c : cases) {
        // The chat route and the control routes share this one call; only the path differs.
        auto r = c.method == "GET" ? get(c.path) : server.post(c.body, {}, c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->status == 200 ? r->body : test::error_message(r), c.answer) << c.path;
    }
}

}  // namespace
}  // namespace orvel
