// Chats answered by Claude Code: the prompt, the pictures, the working folder,
// the helper files and the exact run of a fake `claude`; how each way a run
// can end is told; the approval helper itself against our server; and the
// chat route answering "claude-cli/…" whole and streamed.

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "desktop/claude_code/answers.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_code/runs.hpp"
#include "support/chat_serving.hpp"
#include "support/fake_claude.hpp"
#include "support/program_routes.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;

// The content may be plain text or an array of parts, which is why it is taken as JSON and not as
// a string.
json user(json content) { return {{"role", "user"}, {"content", std::move(content)}}; }
json said(std::string role, std::string text) { return {{"role", std::move(role)}, {"content", std::move(text)}}; }
// The nested form, with the address under "url". The picture test also writes the flat form by
// hand.
json picture(const std::string& url) { return {{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

// A lone line is sent as it is, without its "User: " prefix. Two or more lines are put between the
// fixed opening and closing texts. System messages go to a list of their own and don't count as
// lines, so "Hi" between two of them is still a lone line.
TEST(ClaudeCodePrompt, LinesTemplateAndSystemTexts) {
    const std::string intro = "This is a chat in the Orvel app. The conversation so far:\n\n";
    const std::string outro = "\n\nReply to the last message, as the assistant. Write only your reply.";
    struct Case {
        const char* name;
        json messages;
        std::string prompt;  // empty: "nothing to answer"
        std::vector<std::string> system_texts;
    };
    // In "repeated prefix" each leading "User: " is removed, not just the one that was added. In
    // "roles" a tool message, one with no role and a developer message are all told as the user,
    // and the empty one still takes a line. Text parts are joined with a line break, so "a" and
    // "b" become "a\nb".
    const Case cases[] = {
        {"one user line", json::array({user("Hi there")}), "Hi there", {}},
        {"repeated prefix", json::array({user("User: User: x")}), "x", {}},
        {"one assistant line", json::array({said("assistant", "Hello")}), "Assistant: Hello", {}},
        {"two lines", json::array({user("Q"), said("assistant", "A")}), intro + "User: Q\n\nAssistant: A" + outro, {}},
        {"roles", json::array({said("tool", "t"), json{{"content", "none"}}, said("developer", "")}),
         intro + "User: t\n\nUser: none\n\nUser: " + outro, {}},
        {"system beside", json::array({said("system", "Be brief"), user("Hi"), said("system", "Be kind")}), "Hi",
         {"Be brief", "Be kind"}},
        {"parts", json::array({user(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}))}),
         "a\nb", {}},
        {"system only", json::array({said("system", "x")}), "", {"x"}},
        {"nothing", json::array(), "", {}},
    };
    for (const auto& c : cases) {
        // The empty last argument means no pictures were saved, so no note about them can appear
        // in the prompt.
        auto got = claude_prompt(c.messages, last_user_index(c.messages), {});
        if (c.prompt.empty()) {
            // Stops the test if a prompt came back, because reading the error of a successful
            // result would not be valid.
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), "nothing to answer");
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->prompt, c.prompt) << c.name;
        EXPECT_EQ(got->system_texts, c.system_texts) << c.name;
    }
}

TEST(ClaudeCodePrompt, PicturesOfTheLastUserMessageOnly) {
    test::TempDir dir;
    // These are the bytes a JPEG starts with, although the address below calls the picture a PNG.
    // The file is still named ".jpg" and gets the decoded bytes unchanged.
    const std::string jpeg = "\xff\xd8\xff picture bytes";
    const std::string data = "data:image/png;base64," + base64_encode(jpeg);
    // Parts are counted from 0 in the last message. The text, the web address and the broken
    // base64 save nothing, which leaves parts 1, 2 and 5, and the last of these decodes to "ABC".
    json messages = json::array({
        user(json::array({picture(data)})),  // an earlier message: never saved
        said("assistant", "Seen"),
        user(json::array({{{"type", "text"}, {"text", "Look"}},
                          picture(data),
                          {{"image_url", data}},  // the address straight under image_url, no type
                          picture("https://example.com/a.jpg"),
                          picture("data:image/png;base64,@@@="),
                          picture("data:image/png;base64,QUJD")})),
    });
    // The clock moves by one at each reading, so the names reveal how often it was asked. The
    // third file starts with "photo-1002", which shows that the skipped parts before it took no
    // reading.
    std::int64_t now = 1000;
    auto saved = save_last_user_pictures(messages, last_user_index(messages), dir.path(), [&] { return now++; });
    // Parts 1, 2 and 5, each named by the time it was saved and a random code.
    ASSERT_EQ(saved.size(), 3u);
    // The random code is eight characters from an alphabet without i, l, o, 0 and 1.
    const std::regex photo_name("photo-100[0-2][abcdefghjkmnpqrstuvwxyz2-9]{8}\\.jpg");
    for (std::size_t i = 0; i < saved.size(); ++i) {
        fs::path path(saved[i]);
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(path.filename().string(), photo_name)) << path;
        EXPECT_TRUE(path.filename().string().starts_with(fmt::format("photo-{}", 1000 + i))) << path;
    }
    const std::vector<std::string>& expected = saved;
    EXPECT_EQ(read_file(expected[0]).value_or(""), jpeg);
    EXPECT_EQ(read_file(expected[2]).value_or(""), "ABC");

    auto prompt = claude_prompt(messages, last_user_index(messages), saved);
    ASSERT_TRUE(prompt);
    // The note follows the text of the message the pictures belong to, lists their paths in order,
    // and comes before the closing instruction.
    EXPECT_NE(prompt->prompt.find(fmt::format("User: Look\n\n[Pictures attached: {}, {}, {}]\n\nReply", expected[0],
                                              expected[1], expected[2])),
              std::string::npos)
        << prompt->prompt;
    // The earlier message held nothing but a picture, so its line stays in the conversation with
    // no text and no note.
    EXPECT_NE(prompt->prompt.find("User: \n\nAssistant: Seen"), std::string::npos) << prompt->prompt;

    // No picture that could be saved: no note.
    json web = json::array({user(json::array({{{"type", "text"}, {"text", "x"}}, picture("http://a/b.png")}))});
    // A web address is not fetched, so this message has nothing to save.
    auto none = save_last_user_pictures(web, 0, dir.path(), [] { return 1; });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(claude_prompt(web, 0, none)->prompt, "x");
}

// With the time held still, the random code is all that separates the names, so this fails if a
// name were built from the time alone or if a later file replaced an earlier one.
TEST(ClaudeCodePrompt, PicturesSavedInTheSameMillisecondKeepApart) {
    test::TempDir dir;
    // Two runs, each with two pictures, all saved at the same instant.
    auto run = [&](const std::string& first, const std::string& second) {
        // Each picture holds different bytes, so the contents read back below show which file
        // belongs to which run.
        json messages = json::array({user(json::array({picture("data:image/png;base64," + base64_encode(first)),
                                                        picture("data:image/png;base64," + base64_encode(second))}))});
        return save_last_user_pictures(messages, 0, dir.path(), [] { return std::int64_t{1'700'000'000'000}; });
    };
    auto one = run("one-a", "one-b");
    auto two = run("two-a", "two-b");
    ASSERT_EQ(one.size(), 2u);
    ASSERT_EQ(two.size(), 2u);
    // A set drops duplicates, so two equal paths would leave fewer than four.
    std::set<std::string> paths{one[0], one[1], two[0], two[1]};
    EXPECT_EQ(paths.size(), 4u);
    EXPECT_EQ(read_file(one[0]).value_or(""), "one-a");
    EXPECT_EQ(read_file(one[1]).value_or(""), "one-b");
    EXPECT_EQ(read_file(two[0]).value_or(""), "two-a");
    EXPECT_EQ(read_file(two[1]).value_or(""), "two-b");
    for (const auto& path : paths) {
        std::string name = fs::path(path).filename().string();
        // A phone photo's name: "photo-", ASCII letters and digits, ".jpg", at most 39 bytes.
        EXPECT_TRUE(std::regex_match(name, std::regex("photo-[A-Za-z0-9]+\\.jpg"))) << name;
        // With a 13-digit time the name takes 6 + 13 + 8 + 4 = 31 bytes, which stays within the
        // limit.
        EXPECT_LE(name.size(), 39u) << name;
    }
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(ClaudeCodeRun, WorkFolderModelNamesAndHelperFiles) {
    test::TempDir dir;
    // This folder is not created here, yet it is still the answer when nothing else fits: the
    // fallback is returned without checking that it exists.
    const fs::path attachments = dir.path() / "att";
    const fs::path chosen = dir.path() / "chosen";
    const fs::path asked = dir.path() / "asked";
    fs::create_directories(chosen);
    fs::create_directories(asked);
    struct Case {
        json request;
        std::string setting;
        fs::path expected;
    };
    // The folder in the request comes first, then the setting, then the attachments folder. The
    // first two have blanks trimmed and must exist. A number in place of a path, or a request that
    // is not an object, counts as no folder and must not throw.
    const Case cases[] = {
        {{{"orvel_folder", "  " + asked.string() + " "}}, chosen.string(), asked},
        {{{"orvel_folder", (dir.path() / "gone").string()}}, " " + chosen.string(), chosen},
        {{{"orvel_folder", 5}}, (dir.path() / "gone").string(), attachments},
        {json::array(), "", attachments},
    };
    for (const auto& c : cases) EXPECT_EQ(claude_work_folder(c.request, c.setting, attachments), c.expected) << c.request;

    for (const char* name : {"sonnet", "claude-opus-4-1", "opus[1m]"}) EXPECT_TRUE(is_claude_model_name(name)) << name;
    // The name becomes an argument of the command, so a leading dash would turn it into an option.
    // Empty names and control characters are refused as well: newline, tab, 0x7f, and 0x85 written
    // as the two bytes c2 85, which a check of single ASCII bytes would miss.
    for (const char* name : {"", "-p", "--dangerously-skip-permissions", "so\nnet", "a\tb", "x\x7f", "x\xc2\x85"})
        EXPECT_FALSE(is_claude_model_name(name)) << name;

    // The port is written into the script's text, so a script on disk fits one port and has to be
    // written again when the port changes.
    auto helper = approval_helper(8787);
    EXPECT_NE(helper.script.find("URL = 'http://127.0.0.1:8787/v1/orvel/approvals/mcp'"), std::string::npos);
    EXPECT_EQ(helper.script.find('\r'), std::string::npos);
    // Compared as exact text, so key order counts too. "-I" starts Python in isolated mode, where
    // its environment variables and the user's own packages don't affect the helper.
    EXPECT_EQ(approval_mcp_config(helper, "/home/me/Orvel/orvel-approve.py"),
              R"({"mcpServers":{"orvel":{"args":["-I","/home/me/Orvel/orvel-approve.py"],"command":"python3"}}})");
}

// A run of the fake `claude` in a home of temporary folders.
class ClaudeCodeAnswers : public ::testing::Test {
protected:
    // The port is set here so the helper script written by a run can be compared with
    // `approval_helper(8787)`.
    ClaudeCodeAnswers() : home(test::k_linux_home) {
        EXPECT_TRUE(ts.state->settings().change([](Settings& s) { s.port = 8787; }));
    }
    // Runs one answer to its end and hands back its result, so the test waits for the whole run.
    // Time and output limits are parameters because the real ones are too large to reach in a
    // test.
    Result<ClaudeReply> answer(const json& request, std::chrono::milliseconds limit = k_claude_cli_run_limit,
                               std::string model = "sonnet",
                               std::size_t output_limit = platform::k_watched_output_limit) {
        auto answer =
            answer_with_claude_cli(desktop_deps(ts.state, nullptr), std::move(model), request, limit, output_limit);
        return test::run_task(runtime, std::move(answer));
    }
    fs::path orvel() const { return home.at("home/me/Orvel"); }

    test::ClaudeHome home;
    test::FakeClaude claude;
    test::TestState ts;
    // Declared last, so it is destroyed first, while the state, the fake command and the home
    // still exist.
    Runtime runtime{1};
};

// Checks everything the command is given: arguments, folder and input. The prompt goes in on the
// input and does not appear among the arguments.
TEST_F(ClaudeCodeAnswers, RunsClaudeWithTheExactArgumentsAndThePromptOnItsInput) {
    // The blanks and line breaks around the reply are there to be trimmed. The variable stays set
    // for the second run further down as well.
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", "\n  The reply.  \n");
    const fs::path work = home.make("work");
    json request = {{"messages", json::array({said("system", "Be brief"), said("system", "Be kind"), user("Line one\nline two")})},
                    {"orvel_folder", work.string()}};
    auto got = answer(request);
    ASSERT_TRUE(got) << got.error();
    // The empty second field says the reply was not cut.
    EXPECT_EQ(*got, (ClaudeReply{"The reply.", std::nullopt}));

    auto calls = claude.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string config = (orvel() / "orvel-approve.mcp.json").string();
    const fs::path attachments = orvel() / "attachments";
    // The arguments are compared in order. The approval tool's name is made of the server name in
    // the config file, "orvel", and the tool's own name, so renaming the server there means
    // changing it here in both places. The two system texts are joined by a blank line into a
    // single argument.
    EXPECT_EQ(calls[0]["argv"], json({"--print", "--model", "sonnet", "--no-session-persistence", "--mcp-config", config,
                                      "--permission-prompt-tool", "mcp__orvel__approve", "--allowedTools",
                                      "Read,Glob,Grep,mcp__orvel__approve", "--add-dir", attachments.string(),
                                      "--append-system-prompt", "Be brief\n\nBe kind"}));
    EXPECT_EQ(calls[0]["cwd"], work.string());
    EXPECT_EQ(calls[0]["stdin"], "Line one\nline two");
    EXPECT_TRUE(fs::is_directory(attachments));
    // The helper's folder names this PC's agent code: no other account reads it.
    for (const fs::path& folder : {orvel(), attachments})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    // What the run left on disk must match what the builders give for the same port: the config
    // points at the script, and the script points at the server.
    EXPECT_EQ(read_file(config).value_or(""),
              approval_mcp_config(approval_helper(8787), orvel() / "orvel-approve.py"));
    EXPECT_EQ(read_file(orvel() / "orvel-approve.py").value_or(""), approval_helper(8787).script);
    EXPECT_EQ(ts.lines("info"), std::vector<std::string>{"Claude Code (sonnet) is answering a chat from your phone"});

    // Working in the attachments folder itself: no "--add-dir"; no system text: no "--append-system-prompt".
    auto again = answer({{"messages", json::array({user("Q"), said("assistant", "A"), user("Q2")})}});
    // The request names no folder, so the run works in the attachments folder.
    ASSERT_TRUE(again);
    calls = claude.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first run had 14 arguments. Without the two options and their values, 14 - 4 = 10
    // remain.
    EXPECT_EQ(calls[1]["argv"].size(), 10u) << calls[1]["argv"];
    EXPECT_EQ(calls[1]["cwd"], attachments.string());
    // Three lines of conversation bring in the opening text, unlike the single line of the first
    // run.
    EXPECT_TRUE(calls[1]["stdin"].get<std::string>().starts_with("This is a chat in the Orvel app."));
}

TEST_F(ClaudeCodeAnswers, EveryWayARunEndsIsTold) {
    struct Case {
        const char* name;
        const char* out;
        const char* err;
        const char* exit;
        const char* delay_ms;
        std::chrono::milliseconds limit;
        std::string expected;
    };
    // An error of two long lines with an empty line between them, 402 characters in all, to show
    // both the joining of lines and the cutting.
    const std::string long_error = std::string(200, 'e') + "\n\n" + std::string(200, 'f');
    // The line breaks become one blank, and the text stops after 200 + 1 + 99 = 300 characters,
    // with the ellipsis put after them.
    const std::string cut = std::string(200, 'e') + " " + std::string(99, 'f') + "…";
    // On a failing exit the error output is told first, and the normal output is used when the
    // error output is empty. With neither, the error text is empty. Bytes that are not UTF-8 count
    // as an empty reply even though the run succeeded. The time-limit text speaks of an hour
    // whatever limit was passed, here 300 ms.
    const Case cases[] = {
        {"blank reply", " \n\t", "", "0", "0", k_claude_cli_run_limit, "Claude gave an empty reply"},
        {"unreadable reply", "\xff\xfe", "", "0", "0", k_claude_cli_run_limit, "Claude gave an empty reply"},
        {"error output first", "out text", "  Not logged in  ", "1", "0", k_claude_cli_run_limit, "Not logged in"},
        {"output when no error output", " Usage limit reached\n", "", "1", "0", k_claude_cli_run_limit,
         "Usage limit reached"},
        {"long error", "", long_error.c_str(), "2", "0", k_claude_cli_run_limit, cut},
        {"silent failure", "", "", "3", "0", k_claude_cli_run_limit, ""},
        {"over the limit", "late", "", "0", "5000", std::chrono::milliseconds(300), "no reply after an hour"},
    };
    for (const auto& c : cases) {
        // These live for one turn of the loop, so each case starts without the variables of the
        // one before.
        ScopedEnv out("FAKE_CLAUDE_STDOUT", c.out), err("FAKE_CLAUDE_STDERR", c.err), exit("FAKE_CLAUDE_EXIT", c.exit),
            delay("FAKE_CLAUDE_DELAY_MS", c.delay_ms);
        auto started = std::chrono::steady_clock::now();
        auto got = answer({{"messages", json::array({user("Hi")})}}, c.limit);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.expected) << c.name;
        // The slowest case has the command sleep for 5 seconds, so staying under 4 shows that the
        // answer did not wait for it to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
    }
}

TEST_F(ClaudeCodeAnswers, FailsBeforeRunningWhatCantRun) {
    // Were the command to run after all, it would succeed with this text and the calls below would
    // return no error.
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", "never");
    EXPECT_EQ(answer({{"messages", json::array({said("system", "x")})}}).error(), "nothing to answer");
    EXPECT_EQ(answer({{"messages", json::array({user("Hi")})}}, k_claude_cli_run_limit, "--version").error(),
              "that isn't a model name.");
    {
        test::TempDir empty;
        // The search path holds one empty folder, so no `claude` can be found. It is restored at
        // the end of the block.
        ScopedEnv path("PATH", empty.path().c_str());
        auto missing = answer({{"messages", json::array({user("Hi")})}});
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
                  "couldn't start Claude Code (No such file or directory). Is the `claude` command installed?");
    }
    {
        // Both variables are removed, since either one could still lead to a home folder.
        ScopedEnv no_home("HOME", nullptr), no_profile("USERPROFILE", nullptr);
        EXPECT_EQ(answer({{"messages", json::array({user("Hi")})}}).error(), "environment variable not found");
    }
    // Checked after all four failures: the request, the model name, the missing command and the
    // missing home each ended before a run was recorded.
    EXPECT_TRUE(claude.calls().empty());
    // A started run is told in the log; one that never started isn't.
    EXPECT_TRUE(ts.lines("info").empty());
}

// The helper as an agent runs it: one line in, the server's answer out.
TEST(ApprovalHelper, PassesEachLineToTheServerAndSaysWhenItDoesntAnswer) {
    test::ChatServer server;
    test::TempDir dir;
    // Writes the helper for the given port, runs it over the whole input and returns what it
    // printed. A timeout, a non-zero exit or a failed start makes the test fail here, so the
    // comparisons below concern just the text.
    auto run_helper = [&](std::uint16_t port, std::string input) {
        const fs::path script = dir.path() / "orvel-approve.py";
        // The temporary stream closes at the end of this statement, so the script is completely on
        // disk before Python opens it.
        std::ofstream(script) << approval_helper(port).script;
        platform::ProcessRequest run;
        run.argv = {"python3", "-I", script.string()};
        run.input = std::move(input);
        run.time_limit = std::chrono::seconds(20);
        auto ran = platform::run_process(run);
        EXPECT_TRUE(ran && !ran->timed_out && ran->exit_code == 0) << (ran ? ran->err : ran.error());
        return ran ? ran->out : "";
    };
    // Four lines: a request, a blank line, a notification without an id that ends in a carriage
    // return and line feed, and a request for a method that doesn't exist.
    const std::string lines = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                              "\n   \n"
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                              "\r\n"
                              R"({"jsonrpc":"2.0","id":"two","method":"tools/lists"})"
                              "\n";
    // Two of the four lines are answered. The blank line prints nothing, and a notification has no
    // reply. The unknown method shows that an error from the server is passed on like any other
    // answer.
    EXPECT_EQ(run_helper(server.served->port(), lines),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
              "{\"error\":{\"code\":-32601,\"message\":\"No such method: tools/lists\"},\"id\":\"two\",\"jsonrpc\":\"2.0\"}\n");

    // A port that refuses connections, so the helper has to write the answers itself.
    const std::uint16_t nobody = test::refusing_port();
    // The helper answers for the server only where a reply is owed: the two requests get an error
    // under their own id, 1 as a number and "two" as text. The notification, the line that isn't
    // JSON and the request whose id is null get nothing, and the helper still exits normally.
    EXPECT_EQ(run_helper(nobody, lines + "not json\n" + R"({"id":null,"method":"ping"})" + "\n"),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"Orvel Desktop did not answer\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"error\":{\"code\":-32000,\"message\":\"Orvel Desktop did not "
              "answer\"}}\n");
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

// The chat route with a "claude-cli/…" model, served with the real route
// table and a virtual clock for the keep-alive comments.
class ClaudeCodeChats : public ::testing::Test {
protected:
    ClaudeCodeChats() : home(test::k_linux_home) {}

    // The prefix before the slash picks the route's backend, and the rest is the model name handed
    // to the command.
    static json chat(bool stream, std::string model = "claude-cli/sonnet") {
        return {{"model", std::move(model)}, {"stream", stream}, {"messages", json::array({user("Hi")})}};
    }
    // The chunks of a streamed answer, read to its end.
    test::Chunks stream(testing::RawClient& client) {
        // A chunked body ends with a chunk of length zero, so this text marks the end of the
        // answer. The wait is bounded, so a stream that never ends makes the test fail instead of
        // hang.
        client.read_until("\r\n0\r\n\r\n", std::chrono::seconds(15));
        return test::read_chunks(client.received());
    }

    test::ClaudeHome home;
    test::FakeClaude claude;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Takes the clock, so it is declared after it. Being last, the server is also the first to go,
    // before the fake command and the home.
    test::ChatServer server{test::refusing_url(), {}, clock};
};

TEST_F(ClaudeCodeChats, AWholeAnswerAndItsFailures) {
    {
        ScopedEnv reply("FAKE_CLAUDE_STDOUT", "Hello from Claude\n");
        auto r = server.post(chat(false));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The whole body is compared as text, so a changed key, an added field or another key
        // order shows up here.
        EXPECT_EQ(r->body, R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello from Claude",)"
                           R"("role":"assistant"}}],"model":"claude-cli/sonnet","object":"chat.completion"})");
        EXPECT_EQ(server.lines("out"), std::vector<std::string>{"claude-cli/sonnet → phone: Hello from Claude"});
    }
    {
        ScopedEnv err("FAKE_CLAUDE_STDERR", "Invalid model"), exit("FAKE_CLAUDE_EXIT", "1");
        auto r = server.post(chat(false));
        ASSERT_TRUE(r);
        // A failed run is reported as a bad gateway, with the command's own error text after the
        // prefix.
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(test::error_message(r), "Claude Code: Invalid model");
        // Once from the run's log line, once from the error answer.
        EXPECT_EQ(server.lines("err"), (std::vector<std::string>{"Claude Code: Invalid model", "Claude Code: Invalid model"}));
    }
    // A model name `claude` would read as an option is refused before anything runs.
    for (const char* model : {"claude-cli/--help", "claude-cli/-p", "claude-cli/so\nnet"}) {
        // A stream is asked for, yet the refusal is an ordinary 400 answer: the name is checked
        // before the stream's headers go out.
        auto r = server.post(chat(true, model));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << model;
        EXPECT_EQ(test::error_message(r), "Claude Code: that isn't a model name.");
    }
    // The two calls are the successful and the failed run above. The three refused names added
    // none.
    EXPECT_EQ(claude.calls().size(), 2u);
}

// Two clocks are at work: the command really sleeps for 3 seconds, while the keep-alive timer runs
// on the virtual clock and fires when the test moves it.
TEST_F(ClaudeCodeChats, AStreamKeepsTheConnectionAliveThenSendsTheReply) {
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", "Thought it over"), delay("FAKE_CLAUDE_DELAY_MS", "3000");
    testing::RawClient client(server.served->port());
    ASSERT_TRUE(client.send(test::raw_chat_post(chat(true).dump())));
    // One comment as it looks on the wire, with the line end that closes its chunk. The comment is
    // 18 bytes long, which is 12 in hexadecimal, and that is the chunk length expected between two
    // comments below.
    const std::string kept = ": still thinking\n\n\r\n";
    for (int i = 1; i <= 2; ++i) {
        // The stream must be asleep on its timer before the clock is moved. Moved earlier, the
        // clock would pass with no timer set, and the comment would not come.
        ASSERT_TRUE(clock->wait_for_sleepers(1)) << i;
        clock->advance(k_claude_cli_keep_alive_ms);
        // Each comment arrives while the run still goes on.
        ASSERT_TRUE(client.read_until(i == 1 ? kept : kept + "12\r\n" + kept)) << client.received();
        // The fake's record is used as a sign that the run has ended, so an empty list means the
        // comment came while it was still going.
        EXPECT_TRUE(claude.calls().empty()) << "the run ended before comment " << i;
    }
    auto chunks = stream(client);
    ASSERT_TRUE(chunks.ended) << client.received();
    EXPECT_NE(client.received().find("content-type: text/event-stream"), std::string::npos) << client.received();
    EXPECT_NE(client.received().find("cache-control: no-cache"), std::string::npos);
    // Two comments and then one piece that holds both the reply and the closing "[DONE]" event.
    ASSERT_EQ(chunks.pieces.size(), 3u) << client.received();
    EXPECT_EQ(chunks.pieces[0], ": still thinking\n\n");
    EXPECT_EQ(chunks.pieces[1], ": still thinking\n\n");
    EXPECT_EQ(chunks.pieces[2],
              "data: {\"choices\":[{\"delta\":{\"content\":\"Thought it over\",\"role\":\"assistant\"},"
              "\"finish_reason\":\"stop\",\"index\":0}],\"model\":\"claude-cli/sonnet\",\"object\":"
              "\"chat.completion.chunk\"}\n\ndata: [DONE]\n\n");
}

TEST_F(ClaudeCodeChats, APhoneThatGoesAwayLeavesTheRunToItsEnd) {
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", "Nobody reads this"), delay("FAKE_CLAUDE_DELAY_MS", "800");
    {
        // The client lives in this block, so its connection closes at the closing brace, while the
        // command is still asleep.
        testing::RawClient client(server.served->port());
        ASSERT_TRUE(client.send(test::raw_chat_post(chat(true).dump())));
        // Waits for the end of the headers, so the phone leaves an answer that has already begun
        // and not a request still on its way.
        ASSERT_TRUE(client.read_until("\r\n\r\n"));
    }
    auto calls = claude.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    // The command slept its full 800 ms, so hanging up did not stop it.
    EXPECT_GE(calls[0]["ended_ms"].get<std::int64_t>() - calls[0]["started_ms"].get<std::int64_t>(), 800);
    // Its outcome is dropped unlogged; the server stays ready for the next chat.
    auto next = server.post(chat(false));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    // Two runs produced this text, but one line is logged: it belongs to the second chat.
    EXPECT_EQ(server.lines("out"), std::vector<std::string>{"claude-cli/sonnet → phone: Nobody reads this"});
}

// Keeps what a stream writes.
class KeptSink : public http::StreamSink {
public:
    // Returning true tells the stream that the piece was taken and it may go on.
    Task<bool> write(std::string piece) override {
        pieces.push_back(std::move(piece));
        co_return true;
    }
    bool client_gone() const override { return false; }
    // The callback is dropped and `client_gone` stays false, so to the stream this client never
    // leaves, and it ends by its own doing.
    void on_client_gone(std::function<void()>) override {}
    std::vector<std::string> pieces;
};

// A streamed answer's body on a loop of its own, turned by hand, so the run's
// end and the keep-alive can fall due in the same turn.
class ClaudeCodeStream : public ::testing::Test {
protected:
    // Starts the stream and runs it up to its first wait, so each test begins with the keep-alive
    // timer already set. The completion handler sets `ended`, which is how a test sees that the
    // stream has finished.
    ClaudeCodeStream() {
        auto log = hold(t.state, t.state->log());
        asio::co_spawn(io, stream_claude_outcome(outcome, "claude-cli/sonnet", log, t.state->clock, sink),
                       [this](std::exception_ptr) { ended = true; });
        turn();
    }
    // Timers still waiting are dropped here, before any member is destroyed, so the loop and the
    // outcome still exist while the stream's waiting part is let go.
    ~ClaudeCodeStream() override { clock->drop_sleepers(); }

    // Runs what is ready now, and what that makes ready, to the end.
    void turn() {
        // A loop that has run out of work counts as stopped, and polling it again would do nothing
        // until it is restarted.
        io.restart();
        io.poll();
    }

    // The order is needed: the state takes the clock, and the outcome takes the executor of the
    // loop.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    test::TestState t{Settings{}, clock};
    asio::io_context io;
    std::shared_ptr<ClaudeRunOutcome> outcome = std::make_shared<ClaudeRunOutcome>(io.get_executor());
    std::shared_ptr<KeptSink> sink = std::make_shared<KeptSink>();
    bool ended = false;
};

const std::string k_done_event =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Done\",\"role\":\"assistant\"},\"finish_reason\":\"stop\","
    "\"index\":0}],\"model\":\"claude-cli/sonnet\",\"object\":\"chat.completion.chunk\"}\n\ndata: [DONE]\n\n";

// Covers two wake-ups in one turn. The stream must not lose the reply when its timer fires at the
// same moment, nor start another timer once the reply is out.
TEST_F(ClaudeCodeStream, TheReplyIsSentWhenTheRunEndsAsAKeepAliveFallsDue) {
    ASSERT_EQ(clock->sleepers(), 1u);
    // Both wake-ups are queued before the stream runs again: the timer's first.
    clock->advance(k_claude_cli_keep_alive_ms);
    outcome->give(ClaudeReply{"Done", std::nullopt});
    turn();
    EXPECT_TRUE(ended);
    // A keep-alive may or may not come before the reply, since both were due. The checks therefore
    // ask that something was written and that the reply is last.
    ASSERT_FALSE(sink->pieces.empty());
    EXPECT_EQ(sink->pieces.back(), k_done_event);
    EXPECT_EQ(t.lines("out"), std::vector<std::string>{"claude-cli/sonnet → phone: Done"});
    // Nothing more is written however long the connection stays.
    auto written = sink->pieces.size();
    // Each step moves the clock a full keep-alive period, so a timer left running would write a
    // comment in one of these turns.
    for (int i = 0; i < 3; ++i) {
        clock->advance(k_claude_cli_keep_alive_ms);
        turn();
    }
    EXPECT_EQ(sink->pieces.size(), written);
    // No timer remains, so a finished stream leaves nothing waiting on the clock.
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(ClaudeCodeStream, KeepAlivesUntilTheRunEndsThenTheReply) {
    for (int i = 0; i < 2; ++i) {
        // One period and one turn give exactly one comment, because the stream sets its next timer
        // after writing.
        clock->advance(k_claude_cli_keep_alive_ms);
        turn();
    }
    // The clock is not moved here: the outcome alone wakes the stream, without waiting for the
    // next keep-alive.
    outcome->give(ClaudeReply{"Done", std::nullopt});
    turn();
    EXPECT_TRUE(ended);
    EXPECT_EQ(sink->pieces, (std::vector<std::string>{": still thinking\n\n", ": still thinking\n\n", k_done_event}));
}

TEST_F(ClaudeCodeChats, AFailedRunEndsTheStreamWithAnErrorEvent) {
    ScopedEnv exit("FAKE_CLAUDE_EXIT", "1"), err("FAKE_CLAUDE_STDERR", "Not logged in");
    testing::RawClient client(server.served->port());
    ASSERT_TRUE(client.send(test::raw_chat_post(chat(true).dump())));
    auto chunks = stream(client);
    ASSERT_TRUE(chunks.ended) << client.received();
    ASSERT_EQ(chunks.pieces.size(), 1u);
    // The failure travels as an event inside the stream, followed by the same closing event as a
    // successful answer, so a reader waiting for "[DONE]" still stops.
    EXPECT_EQ(chunks.pieces[0], "data: {\"error\":{\"message\":\"Claude Code: Not logged in\"}}\n\ndata: [DONE]\n\n");
    // One line here, where a failed whole answer logs the text twice.
    EXPECT_EQ(server.lines("err"), std::vector<std::string>{"Claude Code: Not logged in"});
}

}  // namespace
}  // namespace orvel

namespace orvel {
namespace {

TEST(ClaudeRunPlaces, AFewPerChatABoundedNumberInAll) {
    // The first limit is for one chat and the second for all chats together.
    ClaudeRuns runs(ClaudeRunLimits{2, 3});
    auto a1 = runs.take("a");
    auto a2 = runs.take("a");
    ASSERT_TRUE(a1 && a2);
    // Chat "a" holds its two places while one is still free overall, so this refusal comes from
    // the limit for a single chat.
    EXPECT_EQ(runs.take("a").error(), k_session_busy_text);
    auto b1 = runs.take("b");
    ASSERT_TRUE(b1);
    // Chat "c" has no run yet, but "a" and "b" hold all three places, and the text names that
    // number.
    EXPECT_EQ(runs.take("c").error(),
              "Claude Code is answering 3 chats on this PC already. Try again once one of them is done.");
    EXPECT_EQ(runs.running(), 3u);
    // A place comes back when its run lets go of it, also after the runs' owner is gone.
    a1->reset();
    EXPECT_TRUE(runs.take("c"));  // taken and given back at once
    // With one of its two places given back, "a" may start again. The total is then a2, b1 and a3,
    // three once more.
    auto a3 = runs.take("a");
    ASSERT_TRUE(a3);
    EXPECT_EQ(runs.running(), 3u);
    {
        ClaudeRuns gone(ClaudeRunLimits{1, 1});
        auto kept = gone.take("x");
        ASSERT_TRUE(kept);
        ClaudeRuns::Place outlives = std::move(*kept);
        (void)outlives;
    }
}

// The key has to stay the same while a chat grows, or each new message would count as another chat
// and get round the limit for a single chat.
TEST(ClaudeRunPlaces, AChatIsItsModelAndItsOpening) {
    auto chat = [](json messages) { return json{{"messages", std::move(messages)}}; };
    const json opening = json::array({said("system", "Be brief"), user("Plan my trip")});
    // The same opening with two more messages, as the chat looks one turn later.
    json later = opening;
    later.push_back(said("assistant", "Where to?"));
    later.push_back(user("Rome"));
    // Only the system text differs, and the key ignores it.
    json other_system = opening;
    other_system[0] = said("system", "Be kind");
    EXPECT_EQ(claude_chat_key("sonnet", chat(opening)), claude_chat_key("sonnet", chat(later)));
    EXPECT_EQ(claude_chat_key("sonnet", chat(opening)), claude_chat_key("sonnet", chat(other_system)));
    EXPECT_NE(claude_chat_key("sonnet", chat(opening)), claude_chat_key("opus", chat(opening)));
    EXPECT_NE(claude_chat_key("sonnet", chat(opening)), claude_chat_key("sonnet", chat(json::array({user("Hi")}))));
    // A request that is not an object still gets a key instead of an error.
    EXPECT_EQ(claude_chat_key("sonnet", json::array()).size(), 64u);
}

// More runs open at once than the blocking pool has threads, each a streamed
// chat whose phone is still there: the routes that use the pool still answer,
// and once the phones hang up and the runs end, every place comes back.
class ManyClaudeRuns : public ::testing::Test {
protected:
    // Used both as the number of phones and as the limit for all runs, so the test fills every
    // place exactly.
    static constexpr int k_runs = 40;

    ManyClaudeRuns() : home(test::k_linux_home) {
        auto routes = testing::program_routes(ts.state);
        // The chat route gets a table with the command's row alone, while the other routes keep
        // their real handlers. Those are the ones that must go on answering.
        BackendTable table{claude_cli_backend_row(desktop_deps(ts.state, nullptr), k_claude_cli_run_limit, runs)};
        for (auto& route : routes)
            if (route.path == test::k_chat_path) route.handler = chat_completions_handler(chat_deps(ts.state, table));
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(ts.state, std::move(routes)));
    }

    // The number goes into the first user message, so each phone has a chat of its own and the
    // limit of one run per chat doesn't stop them.
    static std::string chat(int n) {
        json body = {{"model", "claude-cli/sonnet"}, {"stream", true}, {"messages", json::array({user(fmt::format("chat {}", n))})}};
        return test::raw_chat_post(body.dump());
    }
    httplib::Result get(const std::string& path) {
        httplib::Client client("127.0.0.1", served->port());
        // A route left waiting for a thread then fails after 10 seconds instead of blocking the
        // test.
        client.set_read_timeout(10, 0);
        return client.Get(path.c_str(), {{"Authorization", std::string("Bearer ") + test::k_chat_code}});
    }
    // Waits (bounded) until `count` runs have started.
    bool started(std::size_t count) {
        for (int i = 0; i < 2000; ++i) {
            // A run writes one such line when it starts, so the number of lines is the number of
            // started runs. With 2000 steps of 10 ms the wait lasts about 20 seconds at most.
            if (ts.lines("info").size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    test::ClaudeHome home;
    test::FakeClaude claude;
    test::TempDir dir;
    test::TestState ts{test::chat_settings()};
    std::shared_ptr<ClaudeRuns> runs = std::make_shared<ClaudeRuns>(ClaudeRunLimits{1, k_runs});
    // Declared last, so the server is gone before the state, the run places and the folders it
    // works with.
    std::unique_ptr<testing::ServedRouter> served;
};

TEST_F(ManyClaudeRuns, ThePoolsOtherUsersAnswerWhileTheRunsGoOn) {
    // The fakes wait for this file to appear, so the test decides when the runs end and nothing
    // depends on their speed.
    const fs::path release = dir.path() / "release";
    ScopedEnv hold("FAKE_CLAUDE_WAIT_FOR", release.c_str()), reply("FAKE_CLAUDE_STDOUT", "Done");
    std::vector<std::unique_ptr<testing::RawClient>> phones;
    for (int i = 0; i < k_runs; ++i) {
        phones.push_back(std::make_unique<testing::RawClient>(served->port()));
        ASSERT_TRUE(phones.back()->send(chat(i)));
        // Reading the headers shows that the stream has begun and that this phone is really
        // connected while the next one starts.
        ASSERT_TRUE(phones.back()->read_until("\r\n\r\n")) << i;
    }
    ASSERT_TRUE(started(k_runs)) << ts.lines("info").size();
    EXPECT_EQ(runs->running(), static_cast<std::size_t>(k_runs));

    // With all 40 runs held open, each of these must still get a thread.
    for (const char* path : {"/v1/orvel/cli/chats", "/v1/orvel/chats", "/v1/orvel/claude/accounts"}) {
        auto r = get(path);
        ASSERT_TRUE(r) << path << " got no answer while the runs went on";
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    }
    // Past the limits, a chat is refused at once, before anything runs.
    testing::RawClient again(served->port());
    // The same text as the first phone, so the same chat: it meets the limit of one run per chat.
    ASSERT_TRUE(again.send(chat(0)));
    ASSERT_TRUE(again.read_until(std::string(k_session_busy_text))) << again.received();
    EXPECT_TRUE(again.received().starts_with("HTTP/1.1 429 ")) << again.received();
    testing::RawClient one_more(served->port());
    // A new chat, number 40, but the 40 places are taken by numbers 0 to 39, so it meets the limit
    // for all chats.
    ASSERT_TRUE(one_more.send(chat(k_runs)));
    ASSERT_TRUE(one_more.read_until("Try again once one of them is done.")) << one_more.received();
    EXPECT_TRUE(one_more.received().starts_with("HTTP/1.1 429 ")) << one_more.received();

    // The phones hang up; the runs go on to their end all the same.
    phones.clear();
    // Opening the file creates it, and that lets all the waiting fakes go on.
    std::ofstream(release) << "go";
    EXPECT_EQ(claude.wait_calls(k_runs, std::chrono::seconds(30)).size(), static_cast<std::size_t>(k_runs));
    // A place may come back a moment after the command has recorded its end, so the count is given
    // up to 10 seconds to reach zero.
    for (int i = 0; i < 1000 && runs->running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs->running(), 0u);
}

// A reply past the output limit is cut where no character is split, and
// says where it was cut; one within the limit is whole.
TEST_F(ClaudeCodeAnswers, AReplyPastTheOutputLimitIsCutBetweenCharacters) {
    // Four bytes each, the last two one character.
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", "ab\xc3\xa9"), repeat("FAKE_CLAUDE_STDOUT_REPEAT", "1000");
    struct Case {
        std::size_t limit;
        std::size_t kept;
        bool cut;
    };
    // The output is 1000 times four bytes, 4000 in all, so limits of 4001 and 4000 leave it whole.
    // At 3999 the cut would fall between the two bytes of the last character, so both go and 3998
    // remain. 1002 is 250 groups and "ab", and 1000 is 250 groups, so neither splits anything.
    const Case cases[] = {{4001, 4000, false}, {4000, 4000, false}, {3999, 3998, true}, {1002, 1002, true}, {1000, 1000, true}};
    for (const auto& c : cases) {
        auto got = answer({{"messages", json::array({user("Hi")})}}, k_claude_cli_run_limit, "sonnet", c.limit);
        ASSERT_TRUE(got) << c.limit << ": " << got.error();
        EXPECT_EQ(got->text.size(), c.kept) << c.limit;
        EXPECT_TRUE(is_valid_utf8(got->text)) << c.limit;
        // The limit is reported, not the length kept: at 3999 it says 3999 although 3998 bytes
        // remain.
        EXPECT_EQ(got->cut_at, c.cut ? std::optional<std::size_t>(c.limit) : std::nullopt) << c.limit;
    }
}

// An answer cut at the limit says so: a whole one with "length" and a note
// at the end of its text, which still fits the limit; a streamed one with
// "length" and an error event before its end, its long text sent in slices.
TEST_F(ClaudeCodeAnswers, AnAnswerCutAtTheLimitSaysSoWholeAndStreamed) {
    // Nine bytes each, with a character of two bytes and quotes to escape.
    const std::string pattern = "say \"\xc3\xa9\"\n";
    ScopedEnv reply("FAKE_CLAUDE_STDOUT", pattern.c_str()), repeat("FAKE_CLAUDE_STDOUT_REPEAT", "100000");
    // The command writes 9 × 100,000 = 900,000 bytes, well past this limit.
    constexpr std::size_t k_limit = 600'000;
    // The uncut reply, built here so that the cut texts can be checked as its beginning.
    std::string full;
    while (full.size() < 900'000) full += pattern;
    // The row is called directly, without a server, because the output limit is given when the row
    // is built.
    auto row = claude_cli_backend_row(desktop_deps(ts.state, nullptr), k_claude_cli_run_limit,
                                      std::make_shared<ClaudeRuns>(), k_limit);
    auto ask = [&](bool stream) {
        ChatCall call{"sonnet", {{"messages", json::array({user("Hi")})}}, stream, ""};
        return test::run_task(runtime, row.answer(std::move(call)));
    };

    http::Reply whole = ask(false);
    ASSERT_TRUE(std::holds_alternative<http::Response>(whole));
    const auto& response = std::get<http::Response>(whole);
    ASSERT_EQ(response.status, 200) << response.body;
    json body = json::parse(response.body);
    EXPECT_EQ(body["choices"][0]["finish_reason"], "length");
    const std::string content = body["choices"][0]["message"]["content"];
    const std::string note = "\n\n[Cut here: Claude Code's answer was longer than 600000 bytes.]";
    ASSERT_TRUE(content.ends_with(note)) << content.substr(content.size() - 200);
    // The note counts towards the limit. It takes 64 bytes, so the reply itself is shortened to at
    // most 599,936.
    EXPECT_LE(content.size(), k_limit);
    // Cutting between characters can drop at most the first three bytes of a four-byte character,
    // so nothing more than that may be missing.
    EXPECT_GE(content.size(), k_limit - 3);
    const std::string text = content.substr(0, content.size() - note.size());
    EXPECT_EQ(text, full.substr(0, text.size()));

    http::Reply streamed = ask(true);
    ASSERT_TRUE(std::holds_alternative<http::Streamed>(streamed));
    auto sink = std::make_shared<KeptSink>();
    // The producer writes the whole stream into the sink and is finished when this returns.
    test::run_task(runtime, std::get<http::Streamed>(streamed).producer(sink));
    EXPECT_GE(sink->pieces.size(), 3u) << "a long reply went out as one piece";
    std::string all;
    // The run takes real time, so keep-alive comments may lie among the pieces. They are left out,
    // and the slices are joined back into one text.
    for (const auto& piece : sink->pieces)
        if (!piece.starts_with(":")) all += piece;
    const std::string done = "data: [DONE]\n\n";
    const std::string error =
        R"(data: {"error":{"message":"Claude Code: the answer was longer than 600000 bytes and was cut there."}})"
        "\n\n";
    ASSERT_TRUE(all.ends_with(error + done)) << all.substr(all.size() - std::min<std::size_t>(all.size(), 300));
    ASSERT_TRUE(all.starts_with("data: "));
    // Takes off the six characters of "data: " in front and the two closing events behind. What is
    // left is one JSON event, and the line breaks after it are blanks to the parser. Slices put
    // together wrongly would fail to parse.
    json event = json::parse(all.substr(6, all.size() - 6 - error.size() - done.size()));
    EXPECT_EQ(event["choices"][0]["finish_reason"], "length");
    const std::string streamed_text = event["choices"][0]["delta"]["content"];
    // The stream tells of the cut in an event of its own, so the text has the full limit to
    // itself. 600,000 bytes are 66,666 patterns and six bytes more, which ends inside the two-byte
    // character, so 599,999 can be kept.
    EXPECT_GE(streamed_text.size(), k_limit - 3);
    EXPECT_LE(streamed_text.size(), k_limit);
    EXPECT_EQ(streamed_text, full.substr(0, streamed_text.size()));
    EXPECT_TRUE(ts.lines("out").back().starts_with("claude-cli/sonnet → phone (cut at 600000 bytes): say"))
        << ts.lines("out").back();
}

}  // namespace
}  // namespace orvel
