// Sending into Claude Code sessions with the fake `claude` first on PATH:
// the exact arguments, the folder it runs in, one send at a time per session,
// and the version probe.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "desktop/claude_code/replies.hpp"
#include "support/fake_claude.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeClaude;
using test::PlainFolder;
using test::ScopedEnv;

std::vector<std::string> argv_of(const json& call) { return call["argv"].get<std::vector<std::string>>(); }

// A Linux home with one Claude Code session "s1" whose project folder
// decodes to `decoded` (an existing folder), and its transcript lines.
class Replies : public ::testing::Test {
protected:
    Replies() : home_env("HOME", home.path().c_str()), no_profile("USERPROFILE", nullptr) {
        fs::create_directories(decoded.path());
    }

    fs::path write_transcript(const std::vector<json>& lines) {
        auto dir = home.path() / ".claude" / "projects" / decoded.project_name();
        fs::create_directories(dir);
        std::ofstream out(dir / "s1.jsonl");
        out << json{{"type", "user"}, {"message", {{"content", "Hello"}}}}.dump() << "\n";
        for (const auto& l : lines) out << l.dump() << "\n";
        return dir / "s1.jsonl";
    }

    // Sends into "s1" once its previous send has ended and been reaped
    // (bounded): a send into a busy session is refused at once.
    Result<void> send_when_free(const std::string& text) {
        Result<void> sent = reply_in_cli_session(ts.state->log(), launches, "s1", text);
        for (int i = 0; i < 500 && !sent && sent.error() == k_session_busy_text; ++i) {
            std::this_thread::sleep_for(10ms);
            sent = reply_in_cli_session(ts.state->log(), launches, "s1", text);
        }
        return sent;
    }

    test::TempDir home;
    PlainFolder decoded;
    test::TempDir work;  // where the transcript says the session works
    ScopedEnv home_env, no_profile;
    test::TestState ts;
    SessionLaunches launches;
    FakeClaude claude;
};

TEST_F(Replies, ANewChatGetsTheTextAsOneArgumentUnchanged) {
    const std::string texts[] = {
        "-rf /",
        "--resume other",
        "say \"hi\" and 'bye'",
        "$(touch /tmp/orvel-pwned) `id` ; | &",
        "line one\nline two\n",
        "  blanks kept  ",
        "naïve — “quotes”",
    };
    for (const auto& text : texts) {
        ASSERT_TRUE(launch_claude_print(ts.state->log(), launches.children(), work.path().string(), std::nullopt, text)) << text;
    }
    auto calls = claude.wait_calls(std::size(texts));
    ASSERT_EQ(calls.size(), std::size(texts));
    std::multiset<std::string> got;
    for (const auto& call : calls) {
        auto argv = argv_of(call);
        ASSERT_EQ(argv.size(), 3u);
        EXPECT_EQ(argv[0], "--print");
        EXPECT_EQ(argv[1], "--");
        EXPECT_EQ(call["cwd"], work.path().string());
        EXPECT_EQ(call["stdin"], "");
        got.insert(argv[2]);
    }
    EXPECT_EQ(got, std::multiset<std::string>(std::begin(texts), std::end(texts)));
    EXPECT_FALSE(fs::exists("/tmp/orvel-pwned"));
    EXPECT_EQ(ts.lines("info").back(), "Phone sent a message to a Claude Code chat in " + work.path().string());
}

TEST_F(Replies, ResumesInTheFolderTheTranscriptNames) {
    write_transcript({{{"cwd", "/somewhere/sdk"}, {"entrypoint", "sdk-cli"}},
                      {{"cwd", work.path().string()}, {"entrypoint", "cli"}},
                      {{"cwd", decoded.path().string()}}});
    ASSERT_TRUE(reply_in_cli_session(ts.state->log(), launches, "s1", "-go on"));
    auto calls = claude.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(argv_of(calls[0]), (std::vector<std::string>{"--print", "--resume", "s1", "--", "-go on"}));
    EXPECT_EQ(calls[0]["cwd"], work.path().string());
}

TEST_F(Replies, FallsBackToTheDecodedFolder) {
    const std::vector<std::vector<json>> transcripts = {
        {{{"cwd", work.path().string()}, {"entrypoint", "sdk-cli"}}},  // only the SDK's lines
        {{{"cwd", "/no/such/folder"}}, {{"cwd", work.path().string()}}},  // the first one decides
        {},
    };
    for (const auto& lines : transcripts) {
        write_transcript(lines);
        ASSERT_TRUE(send_when_free("x"));
    }
    auto calls = claude.wait_calls(transcripts.size());
    ASSERT_EQ(calls.size(), transcripts.size());
    for (const auto& call : calls) EXPECT_EQ(call["cwd"], decoded.path().string());
}

TEST_F(Replies, FailuresSayWhatWentWrong) {
    write_transcript({{{"cwd", "/no/such/folder"}}});
    EXPECT_EQ(reply_in_cli_session(ts.state->log(), launches, "nope", "x").error(),
              "Bad connection — couldn't reach that chat just now (nope).");
    fs::remove_all(decoded.path());
    EXPECT_EQ(reply_in_cli_session(ts.state->log(), launches, "s1", "x").error(),
              "couldn't find the folder that chat works in");
    EXPECT_EQ(launch_claude_print(ts.state->log(), launches.children(), "", std::nullopt, "x").error(), " isn't a folder on this PC.");
    EXPECT_EQ(launch_claude_print(ts.state->log(), launches.children(), "/no/such", std::nullopt, "x").error(),
              "/no/such isn't a folder on this PC.");
    ScopedEnv no_path("PATH", "/nonexistent-orvel-path");
    auto failed = launch_claude_print(ts.state->log(), launches.children(), work.path().string(), std::nullopt, "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Couldn't start Claude Code: ")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(". Is the `claude` command installed?")) << failed.error();
    EXPECT_FALSE(claude_cli_version());
    EXPECT_TRUE(claude.calls().empty());
}

TEST_F(Replies, ANewChatWithoutFolderStartsInTheChosenOne) {
    EXPECT_EQ(send_cli_message(ts.state->settings(), ts.state->log(), launches, "", "", "x").error(), " isn't a folder on this PC.");
    EXPECT_TRUE(ts.state->settings().change([&](Settings& s) { s.claude_cli_dir = work.path().string(); }));
    ASSERT_TRUE(send_cli_message(ts.state->settings(), ts.state->log(), launches, "", "", "x"));
    ASSERT_TRUE(send_cli_message(ts.state->settings(), ts.state->log(), launches, "", decoded.path().string(), "y"));
    auto calls = claude.wait_calls(2);
    ASSERT_EQ(calls.size(), 2u);
    std::set<std::string> folders{calls[0]["cwd"], calls[1]["cwd"]};
    EXPECT_EQ(folders, (std::set<std::string>{work.path().string(), decoded.path().string()}));
}

// A send into a session whose earlier send still runs is answered at once,
// not after that run has ended: nothing waits (nor holds a thread) meanwhile.
// Sends into sessions are counted in all as well: past the cap a send into
// yet another session is refused at once, and a place comes back when a run
// ends or its launch failed.
TEST(SessionLaunchCap, SendsPastTheCapAreRefusedUntilOneEnds) {
    SessionLaunches capped(2);
    std::vector<std::function<void()>> ends;
    auto keep = [&](std::function<void()> on_end) -> Result<void> {
        ends.push_back(std::move(on_end));
        return {};
    };
    ASSERT_TRUE(capped.run("a", keep));
    ASSERT_TRUE(capped.run("b", keep));
    auto third = capped.run("c", keep);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "Claude Code is answering 2 chats on this PC already. Try again once one of them is done.");
    auto again = capped.run("a", keep);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), k_session_busy_text);
    ends[0]();
    auto failing = capped.run("c", [](std::function<void()>) -> Result<void> { return fail("no claude"); });
    EXPECT_FALSE(failing);
    EXPECT_TRUE(capped.run("c", keep)) << "a failed launch kept its place";
    EXPECT_EQ(ends.size(), 3u);
}

TEST_F(Replies, ASecondSendIntoABusySessionIsRefusedAtOnce) {
    write_transcript({});
    ScopedEnv slow("FAKE_CLAUDE_DELAY_MS", "1500");
    ASSERT_TRUE(reply_in_cli_session(ts.state->log(), launches, "s1", "first"));
    std::vector<std::future<Result<void>>> sends;
    for (int i = 0; i < 3; ++i)
        sends.push_back(std::async(std::launch::async, [&, i] {
            return reply_in_cli_session(ts.state->log(), launches, "s1", "again " + std::to_string(i));
        }));
    for (auto& s : sends) {
        ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
        auto sent = s.get();
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), k_session_busy_text);
    }
    EXPECT_TRUE(claude.calls().empty()) << "a refusal waited for the first run to end";
    // A new chat doesn't wait for anything.
    ASSERT_TRUE(send_cli_message(ts.state->settings(), ts.state->log(), launches, "", work.path().string(), "new"));
    EXPECT_EQ(claude.wait_calls(2).size(), 2u);
    // Once the first has ended (its reaping may trail its last write a
    // little), the session is free again.
    auto third = send_when_free("third");
    ASSERT_TRUE(third) << third.error();
    auto calls = claude.wait_calls(3);
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& call : calls) texts.push_back(argv_of(call).back());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "new", "third"}));
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Running sends hold no thread each: one loop watches all of them, and ends
// them when the program ends.
TEST_F(Replies, RunningSendsHoldNoThreadEachAndEndWithTheProgram) {
    const fs::path release = home.path() / "release";
    ScopedEnv wait("FAKE_CLAUDE_WAIT_FOR", release.c_str());
    const std::size_t before = thread_count();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(send_cli_message(ts.state->settings(), ts.state->log(), launches, "", work.path().string(),
                                     "chat " + std::to_string(i)));
    EXPECT_EQ(launches.children()->running(), 8u);
    EXPECT_LE(thread_count(), before + 1) << "threads grew with the children";
    launches.end_all();
    for (int i = 0; i < 500 && launches.children()->running() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(launches.children()->running(), 0u);
    // Killed, not finished: none of them wrote its record.
    std::ofstream(release.string()) << "";
    EXPECT_TRUE(claude.calls().empty());
}

TEST(ClaudeVersion, InstalledOnlyWhenItAnswersZeroInTime) {
    FakeClaude claude;
    EXPECT_TRUE(claude_cli_version());
    EXPECT_EQ(argv_of(claude.calls().at(0)), std::vector<std::string>{"--version"});
    {
        ScopedEnv failing("FAKE_CLAUDE_EXIT", "3");
        EXPECT_FALSE(claude_cli_version());
    }
    ScopedEnv hanging("FAKE_CLAUDE_DELAY_MS", "5000");
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(claude_cli_version(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace orvel
