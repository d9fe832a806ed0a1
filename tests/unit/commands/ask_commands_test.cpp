// The ask, account and text commands: our own chat endpoint and the relay's
// account paths are fakes on the loopback address.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "core/files.hpp"
#include "support/program_routes.hpp"
#include "platform/atomic_file.hpp"
#include "chat/completions.hpp"
#include "chat/deps.hpp"
#include "commands/ask_commands.hpp"
#include "commands/quick_commands.hpp"
#include "fakes/fake_relay_paths.hpp"
#include "fakes/fake_upstream.hpp"
#include "support/file_size_limit.hpp"
#include "support/ports.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "unit/commands/command_fixture.hpp"

namespace orvel {
namespace {

using Json = nlohmann::json;

class AskCommands : public test::CommandFixture {
public:
    AskCommands() : CommandFixture(test::a_pc()) {
        t.state->endpoints.allow_loopback_http = true;
        (void)t.state->settings().change([this](Settings& s) {
            s.claude_reply_dir = (t.dir.path() / "Orvel" / "attachments").string();
        });
    }
    std::filesystem::path chats() const { return t.dir.path() / "Orvel" / "chats"; }
};

// The chat core as the window reaches it: records what it was asked, answers as set.
struct RecordingChat {
    std::mutex lock;
    http::Reply reply = http::json_response(200, Json::object());
    std::vector<std::string> asked;  // each request body

    WindowChat hook() {
        return [this](Json body) -> Task<http::Reply> {
            std::lock_guard guard(lock);
            asked.push_back(body.dump());
            co_return reply;
        };
    }
};

TEST_F(AskCommands, DesktopAskHandsThePhonesRequestToTheChatCore) {
    RecordingChat chat;
    context.services.ask_chat = chat.hook();
    chat.reply = http::json_response(
        200, Json::parse(R"({"choices":[{"message":{"role":"assistant","content":"Hello there"}}],"orvel_images":["a.png"]})"));
    const Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});

    auto answered = call_task("desktop_ask", {{"model", "ollama/llama3"}, {"messages", messages}});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->dump(), R"({"images":["a.png"],"text":"Hello there"})");
    ASSERT_TRUE(call_task("desktop_ask", {{"model", "m"}, {"messages", messages}, {"folder", nullptr}}));
    ASSERT_TRUE(call_task("desktop_ask", {{"model", "m"}, {"messages", messages}, {"folder", "/home/me/work"}}));

    ASSERT_EQ(chat.asked.size(), 3u);
    EXPECT_EQ(chat.asked[0],
              R"({"messages":[{"content":"Hi","role":"user"}],"model":"ollama/llama3","orvel_folder":"","stream":false})");
    EXPECT_EQ(Json::parse(chat.asked[1])["orvel_folder"], "");
    EXPECT_EQ(Json::parse(chat.asked[2])["orvel_folder"], "/home/me/work");

    // The core's own error answer reaches the window in its words.
    chat.reply = http::json_response(404, Json::parse(R"({"error":{"message":"No model called nobody/x.","type":"orvel_desktop"}})"));
    auto refused = call_task("desktop_ask", {{"model", "nobody/x"}, {"messages", messages}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No model called nobody/x.");

    // A streamed answer to a question for one whole answer is nothing to show.
    http::Streamed streamed;
    streamed.producer = [](std::shared_ptr<http::StreamSink>) -> Task<void> { co_return; };
    chat.reply = std::move(streamed);
    auto pieces = call_task("desktop_ask", {{"model", "m"}, {"messages", messages}});
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error(), "That answer made no sense: it came as a stream");

    auto no_messages = call_task("desktop_ask", {{"model", "m"}});
    ASSERT_FALSE(no_messages);
    EXPECT_EQ(no_messages.error(), "command desktop_ask missing required key messages");
    EXPECT_EQ(chat.asked.size(), 5u);

    context.services.ask_chat = nullptr;
    auto no_core = call_task("desktop_ask", {{"model", "m"}, {"messages", messages}});
    ASSERT_FALSE(no_core);
    EXPECT_EQ(no_core.error(), k_no_window_chat);
}

// The clock is made before the fixture that is handed it.
struct VirtualClock {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

class AskCommandsOnVirtualTime : public VirtualClock, public test::CommandFixture {
public:
    AskCommandsOnVirtualTime() : CommandFixture(test::a_pc(), clock) {}
    ~AskCommandsOnVirtualTime() override {
        runtime.stop();
        clock->drop_sleepers();
    }
};

// A question the core never answers still ends, as the one over the network did.
TEST_F(AskCommandsOnVirtualTime, DesktopAskGivesUpAfterItsTimeLimit) {
    context.services.ask_chat = [this](Json) -> Task<http::Reply> {
        co_await clock->wait_ms(24LL * 60 * 60 * 1000);
        co_return http::json_response(200, Json::object());
    };
    test::Answers answers;
    invoke_handler(commands, context, "desktop_ask",
                   {{"model", "ollama/llama3"}, {"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})}},
                   answers.reply());
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(std::chrono::milliseconds(k_desktop_ask_limit).count() - 1);
    EXPECT_EQ(answers.count(), 0u);
    clock->advance(1);
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_FALSE(answers.got.front());
    EXPECT_EQ(answers.got.front().error(), "Orvel's own server didn't answer: no answer within 65 minutes");
    // The core's side of the race was called off, not left waiting.
    EXPECT_EQ(clock->sleepers(), 0u);
}

// Ollama's OpenAI-style chat endpoint: records each body, answers as set.
struct FakeOllamaChat {
    std::mutex lock;
    int status = 200;
    std::string answer = R"({"choices":[{"message":{"role":"assistant","content":"Hello there"}}]})";
    std::vector<std::string> asked;
    test::FakeUpstream server{[this](httplib::Server& s) {
        s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(lock);
            asked.push_back(req.body);
            res.status = status;
            res.set_content(answer, "application/json");
        });
    }};
};

// With two-step verification on, the local API refuses a caller that holds
// the access code but no verified phone; the window is no such caller: it
// reaches the chat core in-process, and the core's answers and refusals come
// back in their own words.
TEST_F(AskCommands, DesktopAskAnswersWithTwoStepVerificationOn) {
    FakeOllamaChat ollama;
    (void)t.state->settings().change([&](Settings& s) {
        s.ollama_url = ollama.server.url("");
        s.require_2fa = true;
        s.totp_secret = "JBSWY3DPEHPK3PXP";
    });
    BackendTable backends = core_backends(passthrough_deps(t.state));
    backends.push_back({"boom", [](ChatCall) -> Task<http::Reply> {
                            throw std::runtime_error("the backend broke");
                            co_return http::empty_response(200);
                        }});
    context.services.ask_chat = window_chat(chat_deps(t.state, backends));
    const Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});

    // The phone's way in, with the access code alone, is closed.
    testing::ServedRouter served(testing::make_server_router(t.state, testing::program_routes(t.state)));
    httplib::Client phone("127.0.0.1", served.port());
    auto over_http = phone.Post("/v1/chat/completions", {{"Authorization", "Bearer orvel-aaaa-bbbb-cccc"}},
                                desktop_ask_body("ollama/llama3", messages, std::nullopt).dump(), "application/json");
    ASSERT_TRUE(over_http);
    EXPECT_EQ(over_http->status, 401);
    EXPECT_TRUE(ollama.asked.empty());

    auto answered = call_task("desktop_ask", {{"model", "ollama/llama3"}, {"messages", messages}});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->dump(), R"({"images":null,"text":"Hello there"})");
    ASSERT_EQ(ollama.asked.size(), 1u);
    EXPECT_EQ(Json::parse(ollama.asked[0])["model"], "llama3");
    EXPECT_EQ(Json::parse(ollama.asked[0])["messages"], messages);
    auto in = t.lines("in");
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.back(), "this PC's window → ollama/llama3: Hi");

    struct Case {
        std::string model;
        int upstream_status;
        std::string failure;  // a prefix when it ends in "("
    };
    const std::vector<Case> cases = {
        {"nobody/x", 200,
         "Orvel Desktop doesn't know the model “nobody/x”. Refresh the model list on the phone."},
        {"ollama/llama3", 500, "Ollama: "},
        {"boom/x", 200, "Orvel Desktop couldn't answer that: the backend broke"},
    };
    for (const auto& c : cases) {
        ollama.status = c.upstream_status;
        ollama.answer = R"({"error":{"message":"model crashed"}})";
        auto failed = call_task("desktop_ask", {{"model", c.model}, {"messages", messages}});
        ASSERT_FALSE(failed) << c.model;
        EXPECT_EQ(failed.error().rfind(c.failure, 0), 0u) << failed.error();
        // Each failure is the same text the log shows.
        auto errors = t.lines("err");
        ASSERT_FALSE(errors.empty()) << c.model;
        EXPECT_EQ(failed.error(), errors.back());
        EXPECT_EQ(failed.error().find("verified"), std::string::npos) << failed.error();
    }
}

TEST_F(AskCommands, DesktopAskReadsWhateverTheEndpointAnswered) {
    struct Case {
        std::string body;
        bool ok;
        std::string want;  // the answer's JSON, or the failure (a prefix when it ends in ": ")
    };
    const std::vector<Case> cases = {
        {R"({"delivered":true})", true, R"({"images":null,"text":""})"},
        {R"({"choices":[]})", true, R"({"images":null,"text":""})"},
        {R"({"choices":[{"message":{"content":null}}],"orvel_images":[]})", true, R"({"images":[],"text":""})"},
        {R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})", true, R"({"images":null,"text":""})"},
        {R"({"error":{"message":42},"choices":[{"message":{"content":"ok"}}]})", true, R"({"images":null,"text":"ok"})"},
        {R"({"error":{"message":"Claude Desktop isn't open."}})", false, "Claude Desktop isn't open."},
        {R"([1,2])", true, R"({"images":null,"text":""})"},
        {"<html>Bad gateway</html>", false, "That answer made no sense: "},
        {"", false, "That answer made no sense: "},
    };
    for (const auto& c : cases) {
        auto answer = desktop_ask_answer(c.body);
        ASSERT_EQ(bool(answer), c.ok) << c.body;
        if (c.ok) EXPECT_EQ(answer->dump(), c.want) << c.body;
        else if (c.want.ends_with(": ")) EXPECT_EQ(answer.error().rfind(c.want, 0), 0u) << answer.error();
        else EXPECT_EQ(answer.error(), c.want);
    }
}

TEST_F(AskCommands, AccountSignInStoresTheSignInAndRegistersThePc) {
    test::FakeRelayPaths relay;
    (void)t.state->settings().change([&](Settings& s) { s.bridge_url = relay.base() + "/"; });
    relay.answer("/account/signin", 200, R"({"token":"tok-1","account":{"email":"Me@Example.com"}})");
    relay.answer("/account/pc", 200, "{}");
    t.sink->clear();

    auto signed_in = call_task("account_sign_in", {{"email", "  me@example.com\n"}, {"password", " pass word "}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(*signed_in, "Me@Example.com");
    auto s = t.state->settings().snapshot();
    EXPECT_EQ(s.account_token, "tok-1");
    EXPECT_EQ(s.account_email, "Me@Example.com");
    EXPECT_EQ(state_changes(), 1);
    EXPECT_EQ(t.lines("info"),
              std::vector<std::string>{"Signed in to Orvel as Me@Example.com; devices on this account can reach this PC"});

    auto calls = relay.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/account/signin");
    EXPECT_EQ(calls[0].authorization, "");
    EXPECT_EQ(calls[0].content_type, "application/json");
    EXPECT_EQ(calls[0].body, R"({"email":"me@example.com","password":" pass word "})");
    EXPECT_EQ(calls[1].path, "/account/pc");
    EXPECT_EQ(calls[1].authorization, "Bearer tok-1");
    EXPECT_EQ(calls[1].body, R"({"code":"orvel-aaaa-bbbb-cccc","pc":"k3x9m2q7"})");
}

TEST_F(AskCommands, AccountSignInFailuresSayWhichStepFailed) {
    struct Case {
        const char* what;
        int signin_status;
        std::string signin_body;
        int pc_status;
        std::string failure;  // a prefix when it ends in ": "
        std::string stored_token;
        std::string stored_email;
        std::size_t calls;
    };
    const std::vector<Case> cases = {
        {"refused without a message", 401, "", 200, "That sign-in didn't work.", "", "", 1},
        {"refused with a message", 403, R"({"error":{"message":"Check your password."}})", 200, "Check your password.",
         "", "", 1},
        {"refused with a message that isn't text", 400, R"({"error":{"message":7}})", 200, "That sign-in didn't work.",
         "", "", 1},
        {"no token", 200, R"({"account":{"email":"a@b.c"}})", 200, "Orvel didn't hand back a sign-in.", "", "", 1},
        {"not JSON", 200, "ok", 200, "Orvel didn't hand back a sign-in.", "", "", 1},
        // The sign-in stays when the PC can't be registered.
        {"PC refused", 200, R"({"token":"tok-2"})", 503, "Orvel wouldn't take this PC just now.", "tok-2", "me@example.com",
         2},
    };
    for (const auto& c : cases) {
        test::FakeRelayPaths relay;
        relay.answer("/account/signin", c.signin_status, c.signin_body);
        relay.answer("/account/pc", c.pc_status, "{}");
        (void)t.state->settings().change([&](Settings& s) {
            s.bridge_url = relay.base();
            s.account_token.clear();
            s.account_email.clear();
        });
        auto answer = call_task("account_sign_in", {{"email", " me@example.com "}, {"password", "pw"}});
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.failure) << c.what;
        auto s = t.state->settings().snapshot();
        EXPECT_EQ(s.account_token, c.stored_token) << c.what;
        EXPECT_EQ(s.account_email, c.stored_email) << c.what;
        EXPECT_EQ(relay.calls().size(), c.calls) << c.what;
    }
    EXPECT_TRUE(t.lines("info").empty());

    (void)t.state->settings().change([](Settings& s) { s.bridge_url = test::refusing_url(); });
    auto unreachable = call_task("account_sign_in", {{"email", "me@example.com"}, {"password", "pw"}});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("Couldn't reach Orvel: ", 0), 0u) << unreachable.error();
}

// A sign-in whose settings can't be saved is not made: a restart would have
// signed the PC out unasked. The PC isn't registered with the account either.
TEST_F(AskCommands, AccountSignInThatCantBeSavedIsNotMade) {
    test::FakeRelayPaths relay;
    relay.answer("/account/signin", 200, R"({"token":"tok-1","account":{"email":"me@example.com"}})");
    relay.answer("/account/pc", 200, "{}");
    (void)t.state->settings().change([&](Settings& s) { s.bridge_url = relay.base(); });
    const Settings before = t.state->settings().snapshot();
    const auto file_before = read_file(t.state->settings_path);
    t.sink->clear();
    {
        test::FileSizeLimit full(16);
        auto answer = call_task("account_sign_in", {{"email", "me@example.com"}, {"password", "pw"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), settings_not_saved_text("this PC isn't signed in to your Orvel account"));
    }
    EXPECT_EQ(t.state->settings().snapshot(), before);
    EXPECT_EQ(read_file(t.state->settings_path), file_before);
    EXPECT_EQ(relay.calls().size(), 1u);
    EXPECT_EQ(state_changes(), 0);
    EXPECT_TRUE(t.lines("info").empty());
}

TEST_F(AskCommands, AccountSignInSendsThePasswordOverHttpsOnly) {
    test::FakeRelayPaths relay;
    relay.answer("/account/signin", 200, R"({"token":"t"})");
    (void)t.state->settings().change([&](Settings& s) { s.bridge_url = relay.base(); });
    t.state->endpoints.allow_loopback_http = false;
    auto answer = call_task("account_sign_in", {{"email", "me@example.com"}, {"password", "pw"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "Couldn't reach Orvel: only https addresses are allowed (" + relay.base() + "/account/signin)");
    EXPECT_TRUE(relay.calls().empty());
    EXPECT_EQ(t.state->settings().snapshot().account_token, "");
}

TEST(SavedTextStem, KeepsLettersNumbersBlanksDashesAndUnderscores) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Plan: A / B?", "Plan A  B"},
        {"???", "Orvel chat"},
        {"", "Orvel chat"},
        {"  trip_notes-2  ", "trip_notes-2"},
        {"../../etc/passwd", "etcpasswd"},
        {"Über 日本 ٣ chat.v2", "Über 日本 ٣ chatv2"},
        {std::string(100, 'a'), std::string(60, 'a')},
        // The 60th character kept is a blank, trimmed away.
        {std::string(59, 'a') + "?? bc", std::string(59, 'a')},
    };
    for (const auto& [name, stem] : cases) EXPECT_EQ(saved_text_stem(name), stem) << name;
}

TEST_F(AskCommands, SaveTextNeverReplacesAnotherChatsFile) {
    auto first = call_task("save_text", {{"name", "Trip: plans?"}, {"text", "Trip plans\nYou:\nhi\n"}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (chats() / "Trip plans.txt").string());
    EXPECT_EQ(read_file(chats() / "Trip plans.txt").value_or(""), "Trip plans\nYou:\nhi\n");

    // The same text again: the same file.
    auto again = call_task("save_text", {{"name", "Trip plans"}, {"text", "Trip plans\nYou:\nhi\n"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    // Another chat of that title, or the text copy of a Claude chat: kept, numbered.
    auto other = call_task("save_text", {{"name", "Trip plans"}, {"text", "another chat"}});
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (chats() / "Trip plans (2).txt").string());
    ASSERT_TRUE(platform::write_file_atomic(chats() / "Notes.txt", "Notes\n=====\n"));
    auto beside_copy = call_task("save_text", {{"name", "Notes"}, {"text", "mine"}});
    ASSERT_TRUE(beside_copy);
    EXPECT_EQ(*beside_copy, (chats() / "Notes (2).txt").string());
    EXPECT_EQ(read_file(chats() / "Trip plans.txt").value_or(""), "Trip plans\nYou:\nhi\n");
    EXPECT_EQ(read_file(chats() / "Notes.txt").value_or(""), "Notes\n=====\n");
    EXPECT_EQ(read_file(chats() / "Notes (2).txt").value_or(""), "mine");
}

TEST_F(AskCommands, SaveTextSaysWhatItCouldNotDo) {
    // A file where the chats folder belongs.
    std::filesystem::create_directories(chats().parent_path());
    ASSERT_TRUE(platform::write_file_atomic(chats(), "in the way"));
    auto blocked = call_task("save_text", {{"name", "x"}, {"text", "y"}});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("Couldn't make that folder: ", 0), 0u) << blocked.error();

    // A folder where the file belongs, and every numbered name taken by one too.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "x.txt");
    for (int n = 2; n <= k_text_name_tries; ++n)
        std::filesystem::create_directories(dir.path() / ("x (" + std::to_string(n) + ").txt"));
    auto full = save_text(dir.path(), "x", "y");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().rfind("Couldn't write that file: ", 0), 0u) << full.error();
}

TEST_F(AskCommands, RefreshModelsAnswersOnceTheRefreshHasFinished) {
    auto done = call_task("refresh_models");
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, nullptr);
    EXPECT_EQ(model_refreshes.load(), 1);
}

}  // namespace
}  // namespace orvel
