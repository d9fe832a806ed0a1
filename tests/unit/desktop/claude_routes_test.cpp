// The Claude Code routes and the Claude accounts routes over the real route
// table on 127.0.0.1, with a fake `claude` and a home of temporary folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "support/route_access.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_claude.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

class ClaudeRoutes : public ::testing::Test {
protected:
    // The Linux layout puts transcripts under home/me/.claude/projects and Claude Desktop's files
    // under home/me/.config/Claude, which is where the tests below write them.
    ClaudeRoutes() : home(test::k_linux_home) {}

    // Sends the chat code as a bearer token unless a test passes another one to be refused. The
    // result is falsy when no answer came at all, so tests assert on it before they read the
    // status or the body.
    httplib::Result get(const std::string& path, const std::string& code = test::k_chat_code) {
        return server.client->Get(path, {{"Authorization", "Bearer " + code}});
    }
    // Sends the right code and a JSON content type. A test about a missing code or another content
    // type has to go through server.client itself.
    httplib::Result post(const std::string& path, const json& body) {
        return server.client->Post(path, {{"Authorization", std::string("Bearer ") + test::k_chat_code}}, body.dump(),
                                   "application/json");
    }
    // Dereferences the result unchecked, and the parse throws on a body that isn't JSON, so call
    // it only on an answer known to have arrived.
    static json body_of(const httplib::Result& r) { return json::parse(r->body); }

    // settings.json can't be written once a folder stands in its place.
    void break_settings_file() {
        fs::remove(server.ts.state->settings_path);
        fs::create_directories(server.ts.state->settings_path / "blocker");
    }

    // Members are built in this order and destroyed in reverse: the home and the fake `claude` are
    // in place before the server starts, and the server is gone before they are. Keep the server
    // last.
    test::ClaudeHome home;
    test::FakeClaude claude;
    test::ChatServer server;
};

TEST_F(ClaudeRoutes, ChatListAndGuard) {
    // The chat's id comes from the file's name and its folder from the project folder's name, so
    // "-srv-app" is listed as "/srv/app". The file was written a moment ago, which makes the chat
    // "Recent" without setting a time.
    home.write("home/me/.claude/projects/-srv-app/s1.jsonl",
               json{{"type", "user"}, {"message", {{"content", "Title here"}}}}.dump() + "\n");
    auto r = get("/v1/orvel/cli/chats");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto chats = body_of(r)["chats"];
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["id"], "s1");
    EXPECT_EQ(chats[0]["folder"], "/srv/app");
    EXPECT_EQ(chats[0]["status"], "Recent");

    // Each path is paired with the label its refusal starts with. A wrong code must give 401 and a
    // message such as "Claude Code: ...", so the phone can tell which part refused it.
    const std::pair<std::string, std::string> guarded[] = {
        {"/v1/orvel/cli/chats", "Claude Code"},
        {"/v1/orvel/cli/folders", "Claude CLI folder"},
        {"/v1/orvel/claude/accounts", "Zerezi Rideri"},
    };
    for (const auto& [path, label] : guarded) {
        auto refused = get(path, "WRONG");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << path;
        EXPECT_TRUE(test::error_message(refused).starts_with(label + ":")) << test::error_message(refused);
    }
    // The access check comes before the JSON body is read: a stranger learns nothing of the route.
    ASSERT_EQ(server.client->Post("/v1/orvel/cli/send", "{}", "text/plain")->status, 401);
    // The same body and content type with the right code get as far as the content type check and
    // give 415. That shows the 401 above came from the missing code and not from the body.
    auto plain = server.client->Post("/v1/orvel/cli/send", {{"Authorization", std::string("Bearer ") + test::k_chat_code}}, "{}", "text/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 415);
}

TEST_F(ClaudeRoutes, SendStartsClaudeOrSaysWhyNot) {
    // A chat's working folder is decoded from its project folder's name, which loses real hyphens.
    // This folder's path survives the round trip, so the chat s1 points at a folder that really
    // exists.
    test::PlainFolder decoded;
    home.write("home/me/.claude/projects/" + decoded.project_name() + "/s1.jsonl",
               json{{"type", "user"}, {"message", {{"content", "Hi"}}}}.dump() + "\n");
    struct Case {
        json body;
        int status;
        std::string message;  // empty: delivered
    };
    // Blank text and text that isn't a string both count as no message. With neither id nor folder
    // the refused folder is empty, hence the message that begins with a space. A known id wins
    // over the folder sent with it: s1 is delivered although "/no/such" doesn't exist.
    const Case cases[] = {
        {{{"text", " \n\t "}}, 400, "There was no message to send."},
        {{{"text", 5}}, 400, "There was no message to send."},
        {{{"text", "hi"}}, 400, " isn't a folder on this PC."},
        {{{"text", "hi"}, {"folder", "/no/such"}}, 400, "/no/such isn't a folder on this PC."},
        {{{"text", "hi"}, {"id", "unknown"}}, 400, "Bad connection — couldn't reach that chat just now (unknown)."},
        {{{"text", "  keep blanks "}, {"id", "s1"}, {"folder", "/no/such"}}, 200, ""},
        {{{"text", "$(new) chat"}, {"folder", decoded.path().string()}}, 200, ""},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/orvel/cli/send", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.dump();
        if (c.message.empty()) EXPECT_EQ(body_of(r), (json{{"delivered", true}}));
        else EXPECT_EQ(test::error_message(r), c.message);
    }
    // The route answers before the fake has necessarily recorded its run, so the records are
    // waited for. Of the seven cases only the last two are delivered, which makes two calls.
    auto calls = claude.wait_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    // The two runs are separate processes and may record themselves in either order, so their
    // arguments are compared as a set. Both must run in the decoded folder: s1 takes it from its
    // transcript's place, the new chat from the request.
    std::set<std::vector<std::string>> argvs;
    for (const auto& call : calls) {
        EXPECT_EQ(call["cwd"], decoded.path().string());
        argvs.insert(call["argv"].get<std::vector<std::string>>());
    }
    // Only the chat with an id gets --resume. The "--" ends the options, so a message that begins
    // with a hyphen can't be taken for one. The blanks around the first text survive, and "$(new)"
    // arrives as typed, which shows that no shell expanded it.
    EXPECT_EQ(argvs, (std::set<std::vector<std::string>>{{"--print", "--resume", "s1", "--", "  keep blanks "},
                                                          {"--print", "--", "$(new) chat"}}));
}

// New chats count against the cap of `claude` runs at once, as sends into
// chats do: while eight run, a ninth is refused at once with the caps' text;
// a place comes back once a run has ended.
TEST_F(ClaudeRoutes, NewChatsCountAgainstTheCap) {
    const fs::path work = home.make("work");
    // The fake's runs hold on until this file exists, so all eight are still going when the ninth
    // is sent. The variable has to be set before the first send, because a child process gets its
    // environment when it starts.
    const fs::path release = home.at("release");
    ScopedEnv wait("FAKE_CLAUDE_WAIT_FOR", release.c_str());
    // Sends no id, so each call asks for a new chat and none can join an earlier one.
    auto send = [&](const std::string& text) {
        return post("/v1/orvel/cli/send", {{"text", text}, {"folder", work.string()}});
    };
    // Fills all eight places. A refusal here ends the test at once, since the ninth send proves
    // nothing unless eight runs are alive.
    for (int i = 1; i <= 8; ++i) {
        auto r = send("chat " + std::to_string(i));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << i << " " << r->body;
    }
    auto ninth = send("chat 9");
    ASSERT_TRUE(ninth);
    EXPECT_EQ(ninth->status, 400);
    EXPECT_EQ(test::error_message(ninth),
              "Claude Code is answering 8 chats on this PC already. Try again once one of them is done.");

    // Creating the file lets the eight runs finish, and their records are waited for before a
    // place is asked for again.
    home.write("release", "");
    ASSERT_EQ(claude.wait_calls(8).size(), 8u);
    // Each place comes back as its run is reaped, just after its last write.
    int status = 0;
    // Tries up to 500 times with 10 ms between tries, so about five seconds of waiting at most.
    // The loop stops at the first 200, so exactly one more run is started; a request without an
    // answer counts as status 0 and is tried again.
    for (int i = 0; i < 500 && status != 200; ++i) {
        auto again = send("chat 9 again");
        status = again ? again->status : 0;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200);
    // Eight first runs and the one that got a place make nine. The refused tries in between must
    // not have started a run.
    EXPECT_EQ(claude.wait_calls(9).size(), 9u);
}

TEST_F(ClaudeRoutes, ChoosingTheFolder) {
    auto folder = home.make("projects/app");
    auto file = home.write("projects/notes.txt", "x");
    // Reads the choice from the settings themselves, so a test sees what was stored and not only
    // what the route answered.
    auto chosen = [&] { return server.ts.state->settings().snapshot().claude_cli_dir; };

    // The blanks around the path are trimmed before it is checked and stored, so the setting
    // equals the bare path.
    auto r = post("/v1/orvel/cli/folder", {{"path", "  " + folder.string() + " "}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(r), (json{{"ok", true}}));
    EXPECT_EQ(chosen(), folder.string());
    EXPECT_EQ(server.lines("info").back(), "The Claude CLI works in " + folder.string() + " now");
    // The listing shows the stored choice next to the folders at the path asked for. notes.txt
    // lies in the same place but is a file, so "app" is the only entry.
    auto listing = body_of(get("/v1/orvel/cli/folders?path=" + home.at("projects").string()));
    EXPECT_EQ(listing["chosen"], folder.string());
    EXPECT_EQ(listing["folders"], (json::array({{{"name", "app"}, {"path", folder.string()}}})));

    // An existing path isn't enough, it has to be a folder. The refusal leaves the earlier choice
    // standing.
    r = post("/v1/orvel/cli/folder", {{"path", file.string()}});
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(test::error_message(r), file.string() + " isn't a folder on this PC.");
    EXPECT_EQ(chosen(), folder.string());

    // A blank path and a path that isn't a string both clear the choice. The folder is set again
    // at the start of each round; otherwise the second round would find it empty already and prove
    // nothing.
    for (const json& clearing : {json{{"path", " \n "}}, json{{"path", 12}}}) {
        EXPECT_TRUE(server.ts.state->settings().change([&](Settings& s) { s.claude_cli_dir = folder.string(); }));
        r = post("/v1/orvel/cli/folder", clearing);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(chosen(), "");
        EXPECT_EQ(server.lines("info").back(), "The Claude CLI has no folder now");
    }

    // A folder that doesn't exist gives an empty list, not an error. The parent is still worked
    // out from the path, so the phone can go back up.
    auto missing = body_of(get("/v1/orvel/cli/folders?path=" + home.at("nothing").string()));
    EXPECT_EQ(missing["folders"], json::array());
    EXPECT_EQ(missing["parent"], home.root().string());
}

// A folder or an account chosen while settings.json can't be written: the
// answer says so, and neither the settings, the window nor the phone's next
// look shows a choice that a restart would undo.
TEST_F(ClaudeRoutes, AFailedSaveIsReportedAndChangesNothing) {
    auto before_folder = home.make("projects/before");
    auto folder = home.make("projects/app");
    // Starts with a folder, an account and a name all set, so that each post below would change
    // something if it went through.
    ASSERT_TRUE(server.ts.state->settings().commit([&](Settings& s) {
        s.claude_cli_dir = before_folder.string();
        s.claude_account = "acc-0";
        s.claude_account_names = {{"acc-0", "Old"}};
    }));
    const Settings before = server.ts.state->settings().snapshot();
    // Counts only the events named "state-changed", the ones that tell the window to look again.
    auto state_changes = [&] {
        auto events = server.ts.sink->events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "state-changed"; });
    };
    // Both baselines and the snapshot are taken before the settings file is broken, so that
    // whatever the failing posts add shows up as a difference.
    const auto changes_before = state_changes();
    const auto infos_before = server.lines("info").size();
    break_settings_file();

    // Covers each kind of change: choosing a folder, clearing it, choosing an account, renaming
    // one and taking a name away.
    const std::pair<std::string, json> posts[] = {
        {"/v1/orvel/cli/folder", {{"path", folder.string()}}},
        {"/v1/orvel/cli/folder", {{"path", ""}}},
        {"/v1/orvel/claude/accounts", {{"id", "acc"}, {"choose", true}}},
        {"/v1/orvel/claude/accounts", {{"id", "acc-0"}, {"name", "New"}}},
        {"/v1/orvel/claude/accounts", {{"id", "acc-0"}, {"name", ""}}},
    };
    for (const auto& [path, body] : posts) {
        SCOPED_TRACE(path + " " + body.dump());
        auto r = post(path, body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_TRUE(test::error_message(r).starts_with("Couldn't save the settings: ")) << test::error_message(r);
        EXPECT_EQ(body_of(r)["error"]["type"], "orvel_desktop");
    }
    // Compares the whole settings, so a change left in memory after a failed save would show in
    // whichever field it happened.
    EXPECT_EQ(server.ts.state->settings().snapshot(), before);
    EXPECT_EQ(state_changes(), changes_before) << "the window was told of a change";
    EXPECT_EQ(server.lines("info").size(), infos_before);
    auto listing = body_of(get("/v1/orvel/cli/folders?path=" + home.at("projects").string()));
    EXPECT_EQ(listing["chosen"], before_folder.string());
    auto accounts = body_of(get("/v1/orvel/claude/accounts"));
    EXPECT_EQ(accounts["chosen"], "acc-0");

    // With the file writable again the same choices go through.
    fs::remove_all(server.ts.state->settings_path);
    // The posts run in order on the same settings. Only the third one chooses an account, and the
    // later two touch just the name of acc-0, so "acc" is still chosen at the end.
    for (const auto& [path, body] : posts) EXPECT_EQ(post(path, body)->status, 200) << path << " " << body.dump();
    EXPECT_EQ(server.ts.state->settings().snapshot().claude_account, "acc");
}

TEST_F(ClaudeRoutes, AccountsAreNamedAndChosen) {
    auto r = get("/v1/orvel/claude/accounts");
    ASSERT_TRUE(r);
    EXPECT_EQ(body_of(r), (json{{"accounts", json::array()}, {"chosen", ""}}));

    // The config marks acc-1 as the account signed in, and the one session file below its folder
    // gives it one chat with 42 as its last activity. These are the values each answer's account
    // entry is checked against.
    home.write("home/me/.config/Claude/config.json", R"({"lastKnownAccountUuid": "acc-1"})");
    home.write("home/me/.config/Claude/claude-code-sessions/acc-1/org/c.json",
               R"({"title": "t", "lastActivityAt": 42})");
    struct Step {
        json body;
        json names;  // claude_account_names after the step
        std::string chosen;
    };
    // The steps build on each other. Names are trimmed, and a blank one removes the entry. A
    // "choose" that isn't true or a name that isn't a string is ignored. Without an id, choosing
    // clears the choice and the name is dropped; an array as the body changes nothing.
    const Step steps[] = {
        {{{"id", " acc-1 "}, {"name", "  Work  "}}, {{"acc-1", "Work"}}, ""},
        {{{"id", "acc-1"}, {"choose", true}}, {{"acc-1", "Work"}}, "acc-1"},
        {{{"id", "acc-1"}, {"choose", "yes"}, {"name", 3}}, {{"acc-1", "Work"}}, "acc-1"},
        {{{"id", "acc-2"}, {"name", "Home"}}, {{"acc-1", "Work"}, {"acc-2", "Home"}}, "acc-1"},
        {{{"id", "acc-1"}, {"name", "   "}}, {{"acc-2", "Home"}}, "acc-1"},
        {{{"name", "ignored"}, {"choose", true}}, {{"acc-2", "Home"}}, ""},
        {json::array(), {{"acc-2", "Home"}}, ""},
    };
    for (const auto& step : steps) {
        // Counted anew for each step, because even a post that changes nothing, such as the third
        // or the last, must send an event.
        auto before = server.ts.sink->events().size();
        r = post("/v1/orvel/claude/accounts", step.body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << step.body.dump();
        auto settings = server.ts.state->settings().snapshot();
        EXPECT_EQ(json(settings.claude_account_names), step.names) << step.body.dump();
        EXPECT_EQ(settings.claude_account, step.chosen) << step.body.dump();
        EXPECT_GT(server.ts.sink->events().size(), before) << "state-changed after " << step.body.dump();
        auto doc = body_of(r);
        EXPECT_EQ(doc["chosen"], step.chosen);
        ASSERT_EQ(doc["accounts"].size(), 1u);
        // acc-2 gets a name but has no sessions on disk, so the list keeps its single entry,
        // acc-1. Once its name is taken away that entry falls back to "Unnamed Account".
        bool named = step.names.contains("acc-1");
        EXPECT_EQ(doc["accounts"][0], (json{{"chats", 1}, {"id", "acc-1"}, {"lastActivity", 42},
                                            {"name", named ? "Work" : "Unnamed Account"}, {"signedIn", true}}));
    }
}

}  // namespace
}  // namespace orvel
