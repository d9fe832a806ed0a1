// The window's chat commands through the dispatcher, over a home of
// temporary folders holding Claude Desktop's index, Claude Code transcripts
// and the phone's chat store.

#include <gtest/gtest.h>

#include "commands/chat_commands.hpp"
#include "history/phone_chats.hpp"
#include "fakes/fake_claude_desktop.hpp"
#include "support/fake_claude.hpp"
#include "support/stepping_clock.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;
using test::Answers;

// Relative to the fixture's home folder. desktop_chat puts a chat's index entry here, while
// transcripts go under .claude/projects; a transcript with no entry here is listed by cli_chats
// instead.
const std::string k_sessions = "home/me/.config/Claude/claude-code-sessions/acc1/group/";

// `at` comes back as it stands in the history answer, so a marker such as t1 can serve as a time.
Json user_line(const std::string& text, const std::string& at) {
    return Json{{"type", "user"}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", text}}}};
}
// Carries no timestamp, which the history answer shows as an empty "at". The content is a list of
// typed blocks where user_line's is a plain string, so a chat made of both covers the two forms.
Json assistant_line(const std::string& text) {
    return Json{{"type", "assistant"},
                {"message", {{"model", "claude-z"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
}

// desktop_chat writes both halves of a Claude Desktop chat; transcript alone makes a command-line
// one. The commands tested here are blocking jobs that may answer after invoke_handler returned,
// so the tests go through call_task, which waits, and not through call.
class ChatCommands : public test::CommandFixture {
protected:
    // Virtual time: Claude Desktop's automation waits cost nothing.
    ChatCommands() : CommandFixture(Settings{}, std::make_shared<test::SteppingClock>()) {}

    // A Claude Desktop chat: its index entry and its transcript.
    void desktop_chat(const std::string& title, const std::string& id, std::int64_t at) {
        // cliSessionId ties the entry to its transcript: the same id must name the .jsonl file
        // written next.
        home.write(k_sessions + id + ".json", Json{{"title", title}, {"cliSessionId", id}, {"lastActivityAt", at}}.dump());
        transcript("p", id, {user_line("Hi from " + title, "t1"), assistant_line("Hello")});
    }
    void transcript(const std::string& project, const std::string& id, const std::vector<Json>& lines) {
        std::string text;
        // dump() without an indent escapes newlines inside the text, so each object keeps to one
        // line, as JSON Lines needs.
        for (const auto& line : lines) text += line.dump() + "\n";
        home.write("home/me/.claude/projects/" + project + "/" + id + ".jsonl", text);
    }
    // An unexpected success comes back as text as well, so a failed comparison prints the answer
    // that came instead of the error.
    std::string error_of(const std::string& name, Json args) {
        auto answer = call_task(name, std::move(args));
        return answer ? "(no error) " + answer->dump() : answer.error();
    }

    test::ClaudeHome home{test::k_linux_home};
};

TEST_F(ChatCommands, ClaudeDesktopListsAreNewestFirst) {
    // No chats is an empty answer and not an error. The shapes differ: a bare array here, an
    // object with "chats" from claude_desktop_chats.
    EXPECT_EQ(call_task("active_chats")->dump(), "[]");
    EXPECT_EQ(call_task("claude_desktop_chats")->dump(), R"({"chats":[]})");

    // 7 and 20 share no factor, so the times are 1000 to 1019, each used once and out of step with
    // the order of writing. Chat 17 gets 17 * 7 = 119, 119 % 20 = 19, so 1019, the newest.
    for (int i = 0; i < 20; ++i) desktop_chat("Chat " + std::to_string(i), "s" + std::to_string(i), 1000 + (i * 7) % 20);
    auto all = call_task("claude_desktop_chats");
    ASSERT_TRUE(all);
    ASSERT_EQ((*all)["chats"].size(), 20u);  // no limit
    EXPECT_EQ((*all)["chats"][0].dump(), R"({"id":"s17","title":"Chat 17","when":1019})");
    auto recent = call_task("active_chats");
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), k_recent_chats);
    EXPECT_EQ((*recent)[0].dump(), R"({"title":"Chat 17","when":1019})");
    // The times are all different, so a strict comparison holds for neighbours; equal times in the
    // test data would break it.
    for (std::size_t i = 1; i < recent->size(); ++i) {
        EXPECT_GT((*all)["chats"][i - 1]["when"], (*all)["chats"][i]["when"]);
        EXPECT_GT((*recent)[i - 1]["when"], (*recent)[i]["when"]);
    }
    // The times fall by one from 1019, so index 11 is 1019 - 11 = 1008. This also needs the short
    // list to hold at least twelve chats.
    EXPECT_EQ((*recent)[11]["when"], 1008);
}

TEST_F(ChatCommands, ClaudeHistoriesAndTheirErrors) {
    desktop_chat("Plans", "s1", 5);
    auto whole = call_task("claude_desktop_history", {{"id", "s1"}});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->dump(),
              R"({"messages":[{"at":"t1","role":"user","text":"Hi from Plans"},{"at":"","role":"assistant","text":"Hello"}]})");
    // `after` is the number of messages to skip: of two, one is skipped, so "from" is 1 and one
    // message is left, while "total" still counts both.
    auto by_title = call_task("chat_history", {{"title", "Plans"}, {"after", 1}});
    ASSERT_TRUE(by_title) << by_title.error();
    EXPECT_EQ((*by_title)["total"], 2);
    EXPECT_EQ((*by_title)["from"], 1);
    EXPECT_EQ((*by_title)["messages"].size(), 1u);

    // No index entry is written for this one, which makes it a command-line chat. With no stored
    // title, it is listed under its first user message.
    transcript("q", "cli1", {user_line("Fix the build", "t2"), assistant_line("Done")});
    auto cli = call_task("cli_chat_history", {{"id", "cli1"}, {"after", 0}});
    ASSERT_TRUE(cli) << cli.error();
    EXPECT_EQ((*cli)["total"], 2);
    auto listed = call_task("cli_chats");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["chats"].size(), 1u);  // the Claude Desktop chat's transcript is not listed
    EXPECT_EQ((*listed)["chats"][0]["id"], "cli1");
    EXPECT_EQ((*listed)["chats"][0]["title"], "Fix the build");

    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // The first three ask for chats that don't exist, and each command words that in its own way;
    // chat_history quotes the title. The others fail on `after`, which must be present and a whole
    // number of zero or more.
    const std::vector<Case> cases = {
        {"claude_desktop_history", {{"id", "nope"}}, "That chat isn't on this PC."},
        {"chat_history", {{"title", "Nope"}, {"after", 0}}, "Bad connection \u2014 couldn't read \u201cNope\u201d just now"},
        {"cli_chat_history", {{"id", "nope"}, {"after", 0}}, "Bad connection \u2014 couldn't read that chat just now."},
        {"cli_chat_history", {{"id", "cli1"}, {"after", -1}},
         "invalid args `after` for command `cli_chat_history`: invalid value: integer `-1`, expected u64"},
        {"chat_history", {{"title", "Plans"}, {"after", 1.5}},
         "invalid args `after` for command `chat_history`: invalid type: floating point `1.5`, expected u64"},
        {"cli_chat_history", {{"id", "cli1"}}, "command cli_chat_history missing required key after"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << c.args.dump();
}

// The second call doesn't wait for the first. Different `after` values make the answers tell
// apart: 3 - 0 = 3 messages for one, 3 - 2 = 1 for the other, so swapped or shared answers would
// fail.
TEST_F(ChatCommands, OverlappingHistoryCallsEachGetTheirAnswer) {
    transcript("q", "cli1", {user_line("One", "t1"), assistant_line("Two"), user_line("Three", "t3")});
    // reply() captures the address of its Answers, so both objects must outlive the calls they
    // collect for.
    Answers first, second;
    invoke_handler(commands, context, "cli_chat_history", {{"id", "cli1"}, {"after", 0}}, first.reply());
    invoke_handler(commands, context, "cli_chat_history", {{"id", "cli1"}, {"after", 2}}, second.reply());
    ASSERT_TRUE(first.wait_for(1));
    ASSERT_TRUE(second.wait_for(1));
    ASSERT_TRUE(first.got[0]);
    ASSERT_TRUE(second.got[0]);
    EXPECT_EQ((*first.got[0])["messages"].size(), 3u);
    EXPECT_EQ((*second.got[0])["messages"].size(), 1u);
    EXPECT_EQ((*second.got[0])["from"], 2);
}

TEST_F(ChatCommands, ThePhonesChatsAreWrittenListedAndRead) {
    EXPECT_EQ(call_task("my_chats")->dump(), R"({"chats":[]})");
    EXPECT_EQ(error_of("my_chat", {{"id", "c1"}}), "That chat isn't on this PC.");
    // A chat without an id and a call without a chat are different errors: the first comes from
    // the chat's content, the second from reading the arguments.
    EXPECT_EQ(error_of("my_chat_put", {{"chat", {{"title", "no id"}}}}), "That chat has no id.");
    EXPECT_EQ(error_of("my_chat_put", Json::object()), "command my_chat_put missing required key chat");

    Json chat = {{"id", "c1"}, {"title", "Trip"}, {"updatedAt", 5}, {"messages", Json::array()}};
    auto merged = call_task("my_chat_put", {{"chat", chat}});
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ((*merged)["title"], "Trip");
    auto listed = call_task("my_chats");
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["chats"].size(), 1u);
    EXPECT_EQ((*listed)["chats"][0]["id"], "c1");
    auto read = call_task("my_chat", {{"id", "c1"}});
    ASSERT_TRUE(read) << read.error();
    // my_chat must read back the same chat that my_chat_put answered with, field for field.
    EXPECT_EQ(*read, *merged);

    // A file that isn't JSON is not a chat.
    auto file = *phone_chat_path(t.state->settings_path, "c2");
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // my_chat looks for it.
    std::ofstream(file) << "{not json";
    EXPECT_EQ(error_of("my_chat", {{"id", "c2"}}), "That chat isn't on this PC.");
}

TEST_F(ChatCommands, SayingSomethingStartsClaudeCodeInThatChat) {
    test::FakeClaude claude;
    test::PlainFolder work;
    // Points HOME at the fixture's home, where the transcript below is written.
    test::ScopedEnv home_env("HOME", home.at("home/me").c_str());
    // The project folder is named after the work folder; the test expects Claude Code to be
    // started there.
    transcript(work.project_name(), "cli1", {user_line("Fix it", "t1")});
    // The text starts with dashes on purpose: it must arrive whole as the last argument, though it
    // looks like an option.
    ASSERT_TRUE(call_task("cli_say", {{"id", "cli1"}, {"text", "--and test it"}}));
    auto calls = claude.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv.back(), "--and test it");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "cli1"), argv.end());
    EXPECT_EQ(calls[0]["cwd"], work.path().string());
    EXPECT_FALSE(call_task("cli_say", {{"id", "nope"}, {"text", "x"}}));
}

TEST_F(ChatCommands, OpenInClaudeOpensTheChatOrSaysWhyNot) {
    auto fake = test::FakeDesktop::make();
    test::FakeClaudeScript script;
    script.chats = {{"Plans", ""}, {"Trip", ""}};
    // Runs on the state's stepping clock, the same one the command's waits use.
    test::FakeClaudeDesktop claude(fake, t.state->clock, std::move(script));
    // Must be in place before the first call, so that the command works on the fake desktop.
    t.state->desktop = fake->desktop();
    ASSERT_TRUE(call_task("open_in_claude", {{"title", "Trip"}}));
    EXPECT_EQ(claude.open_chat, "Trip");
    // A title that Claude Desktop doesn't show is reported as an error, with the title quoted.
    EXPECT_EQ(error_of("open_in_claude", {{"title", "Nope"}}),
              "Bad connection \u2014 couldn't reach \u201cNope\u201d just now. Try again.");
}

}  // namespace
}  // namespace orvel
