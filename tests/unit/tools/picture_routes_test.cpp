// The picture routes on the real route table: the phone that polls for
// pictures and answers them, the picture route's caller rule, and an agent's
// make_image that falls back to ChatGPT when the phone never answers.

#include <gtest/gtest.h>

#include <future>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "fakes/fake_chatgpt.hpp"
#include "fakes/fake_phone.hpp"
#include "tools/routes.hpp"
#include "support/route_access.hpp"
#include "support/chat_serving.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace orvel::tools {
namespace {

using nlohmann::json;
using test::FakePhone;

// The hex escape ends at the P, which is no hex digit. This is the form the phone sends; callers
// of the picture route get the decoded bytes.
const std::string k_png = base64_encode("\x89PNG from the phone");

class PictureRoutes : public ::testing::Test {
protected:
    // The callback reads the backend's address, so the backend must exist before the server. That
    // is settled by the order of the members below, not by this list.
    explicit PictureRoutes(std::shared_ptr<Clock> clock = nullptr)
        : server(test::refusing_url(), [this](Endpoints& e) { e.chatgpt_backend = backend.base(); }, std::move(clock)) {}

    httplib::Result post_image(const std::string& body, httplib::Headers headers = {}) {
        return server.client->Post("/v1/orvel/image", headers, body, "text/plain");
    }
    httplib::Headers code() { return {{"Authorization", std::string("Bearer ") + test::k_chat_code}}; }

    test::TempDir home;
    // Points the user's folder at the temporary one. It stands before server so that the server
    // already starts with it.
    test::ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    test::FakeCodexBackend backend;
    test::ChatServer server;
};

TEST_F(PictureRoutes, AProgramOnThisPcGetsThePhonesPictureWithoutTheCode) {
    // The spaces and the line break around the picture test that they are dropped before it is
    // decoded.
    FakePhone phone(server.served->port(), test::k_chat_code, FakePhone::Mode::draw, "  " + k_png + "\n");
    // Until its first poll the phone counts as not open, and a picture asked for too early would
    // go to ChatGPT.
    ASSERT_TRUE(phone.wait_polls(1));
    // The single image goes in front of the list, and the 4 is dropped because it isn't text. The
    // prompt reaches the phone with its spaces as typed, while the log line has them squeezed.
    auto answer = post_image(R"({"prompt":"a  fox ","image":"data:image/png;base64,AAAA","images":["BBBB",4]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(answer->body, "\x89PNG from the phone");
    auto handed = phone.handed();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0]["prompt"], "a  fox ");
    EXPECT_EQ(handed[0]["images"], json({"data:image/png;base64,AAAA", "BBBB"}));
    // The phone is told that its answer was used, so the request was still waiting when it
    // arrived.
    EXPECT_EQ(phone.answers(), std::vector<json>{json({{"taken", true}})});
    EXPECT_EQ(server.lines("in"), std::vector<std::string>{"Picture asked for on this PC: a fox"});
    EXPECT_TRUE(backend.requests().empty());

    // The relayed phone and other PCs need the code; a web page gets nothing.
    auto relayed = post_image("a fox", {{"x-orvel-bridge-client", "phone"}});
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 401);
    auto relayed_with_code = post_image("a fox", {{"x-orvel-bridge-client", "phone"},
                                                     {"Authorization", std::string("Bearer ") + test::k_chat_code}});
    ASSERT_TRUE(relayed_with_code);
    EXPECT_EQ(relayed_with_code->status, 200);
    // Even an Origin on this PC marks the caller as a web page, which is refused with 403 and not
    // asked for a code.
    auto page = post_image("a fox", {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
    EXPECT_EQ(test::error_message(page), "Only for agents running on this PC.");
    // The first picture and the relayed one with the code. The calls that were refused did not
    // reach the phone.
    EXPECT_EQ(phone.handed().size(), 2u);
}

TEST_F(PictureRoutes, APromptIsNeeded) {
    // An empty body, a blank one and JSON with a blank prompt end alike. There is no phone and no
    // sign-in here, so a 400 and not a 502 also shows that the prompt is checked first.
    for (std::string body : {"", " \n ", R"({"prompt":"   "})"}) {
        auto answer = post_image(body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << body;
        EXPECT_EQ(test::error_message(answer), "Say what to draw: send the prompt as the body.") << body;
    }
}

TEST_F(PictureRoutes, APollWithoutTheCodeDoesNotOpenThePhone) {
    // If this refused poll counted, the picture below would wait for the phone instead of failing
    // at once.
    auto polled = server.client->Get("/v1/orvel/pictures/wanted");
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->status, 401);
    // The body may also be a JSON string; it is then the prompt itself.
    auto answer = post_image(R"("a cat")");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(test::error_message(answer),
              "Not signed in to ChatGPT. Open Orvel Desktop and sign in. Orvel isn't open on Zad's phone, so it "
              "couldn't make it there either.");
    // The list is empty because the failed request was not left behind for a phone that opens
    // later.
    auto wanted = server.client->Get("/v1/orvel/pictures/wanted", code());
    ASSERT_TRUE(wanted);
    EXPECT_EQ(wanted->body, R"({"wanted":[]})");
}

TEST_F(PictureRoutes, AnAnswerWithoutAPictureSaysSo) {
    // A silent phone takes the request and sends nothing back, which leaves the answering to the
    // test.
    FakePhone phone(server.served->port(), test::k_chat_code, FakePhone::Mode::silent, "");
    ASSERT_TRUE(phone.wait_polls(1));
    // The call blocks until the picture is settled, so it runs on its own thread with its own
    // client. Its 20 seconds are longer than the 15 waited for below, so a slow answer shows as a
    // failed wait.
    auto pending = std::async(std::launch::async, [this] {
        httplib::Client agent("127.0.0.1", server.served->port());
        agent.set_read_timeout(20, 0);
        auto answer = agent.Post("/v1/orvel/image", "a cat", "text/plain");
        return answer ? test::error_message(answer) : std::string("(no answer)");
    });
    // The id is known once the request has been handed out.
    ASSERT_TRUE(phone.wait_handed(1));
    std::string id = phone.handed()[0]["id"];
    // Neither the call without the code nor the broken body uses up the request; the proper answer
    // after them is still taken.
    auto unguarded = server.client->Post("/v1/orvel/pictures/done", json({{"id", id}}).dump(), "application/json");
    ASSERT_TRUE(unguarded);
    EXPECT_EQ(unguarded->status, 401);
    auto broken = server.client->Post("/v1/orvel/pictures/done", code(), "{", "application/json");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 400);
    // A picture that isn't text counts as an answer: it settles the request as failed, and this PC
    // tries next.
    auto done = server.client->Post("/v1/orvel/pictures/done", code(), json({{"id", id}, {"image", 5}}).dump(),
                                    "application/json");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, R"({"taken":true})");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(pending.get(), "Not signed in to ChatGPT. Open Orvel Desktop and sign in. The phone couldn't make it "
                             "either.");
    EXPECT_EQ(server.lines("info"),
              std::vector<std::string>{"The phone couldn't make the picture (the phone made no picture); trying this PC"});
    // A good picture comes too late once the request is settled, and the phone learns that from
    // taken being false.
    auto again = server.client->Post("/v1/orvel/pictures/done", code(), json({{"id", id}, {"image", k_png}}).dump(),
                                     "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, R"({"taken":false})");
}

// A caller on the local network passes the access guard before anything else.
TEST(PictureRouteHandler, ACallerFromTheNetworkNeedsTheCode) {
    test::TestState ts(test::chat_settings());
    Runtime runtime{1};
    auto tools = std::make_shared<ToolsContext>(ToolsContext{tools_deps(ts.state)});
    // Builds a request as it would come from another PC on the network. The code is the one
    // difference between the two calls.
    auto ask = [&](bool with_code) {
        http::Request request;
        request.method = "POST";
        request.peer_address = "192.168.1.20";
        request.local_port = 8787;
        request.headers.set("host", "192.168.1.5:8787");
        if (with_code) request.headers.set("authorization", std::string("Bearer ") + test::k_chat_code);
        request.body = "a cat";
        request.path = "/v1/orvel/image";
        http::Handler handler = [&](http::Request r) { return post_image(tools, std::move(r)); };
        auto reply = test::run_task(runtime, testing::answer_as_served(ts.state, request, handler));
        return std::get<http::Response>(reply);
    };
    EXPECT_EQ(ask(false).status, 401);
    // The refusal comes before the handler runs, so the log has no line about a picture.
    EXPECT_TRUE(ts.lines("in").empty());
    // Past the guard: no phone and no ChatGPT sign-in here.
    auto answered = ask(true);
    EXPECT_EQ(answered.status, 502);
    EXPECT_EQ(ts.lines("in"), std::vector<std::string>{"Picture asked for on this PC: a cat"});
}

// The clock has to exist before the fixture's server is built.
struct VirtualClockFirst {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// Base classes are built before members, so the clock from the second base is ready when server
// takes it. The phone in this test polls but does not answer, and the time it is given passes in
// virtual time.
class SilentPhone : public ::testing::Test, public VirtualClockFirst {
protected:
    SilentPhone()
        : server(test::refusing_url(), [this](Endpoints& e) { e.chatgpt_backend = backend.base(); }, clock) {
        // The sign-in lasts an hour on the virtual clock, so the five minutes the test skips don't
        // use it up. It can be set only here, once the server has been built.
        server.set_settings([&](Settings& s) {
            s.chatgpt = Tokens{"acc", "ref", "idt", "acct-1", clock->now_ms() + 3'600'000};
        });
    }

    test::TempDir home;
    test::ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    test::FakeCodexBackend backend{test::CodexScript{200, "text/event-stream",
                                                     {test::codex_picture(base64_encode("\x89PNG chatgpt"))}}};
    test::ChatServer server;
};

TEST_F(SilentPhone, AnAgentsPictureComesFromChatgptAfterFiveMinutes) {
    FakePhone phone(server.served->port(), test::k_chat_code, FakePhone::Mode::silent, "");
    ASSERT_TRUE(phone.wait_polls(1));
    auto pending = std::async(std::launch::async, [this] {
        httplib::Client agent("127.0.0.1", server.served->port());
        agent.set_read_timeout(20, 0);
        json call = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                     {"params", {{"name", "make_image"}, {"arguments", {{"prompt", "a lighthouse"}}}}}};
        auto answer = agent.Post("/v1/orvel/tools/mcp", call.dump(), "application/json");
        return answer ? answer->body : std::string("(no answer)");
    });
    ASSERT_TRUE(phone.wait_handed(1));
    // The wait must have begun before the clock moves. Otherwise it would start at the later time,
    // and its five minutes would not pass.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(300'000);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    // The name holds the time of saving, so it is worked out after the clock was moved. The clock
    // stands still otherwise, which makes the name exact.
    auto saved = home.path() / "Orvel" / "created" / fmt::format("agent-{}.png", clock->now_ms());
    json expected = {{"id", 9}, {"jsonrpc", "2.0"},
                     {"result", {{"content", {{{"text", "Saved the picture to " + saved.string()}, {"type", "text"}}}}}}};
    EXPECT_EQ(pending.get(), expected.dump());
    EXPECT_EQ(read_file(saved).value_or(""), "\x89PNG chatgpt");
    // ChatGPT was asked once, and the phone was not handed the request a second time.
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(phone.handed().size(), 1u);
}

}  // namespace
}  // namespace orvel::tools
