// The media tool proxy through the real route table: what the tool is sent,
// what comes back to the phone, and the ports it never reaches.

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

#include "core/crypto.hpp"

#include "api/routes.hpp"
#include "api/server.hpp"
#include "backends/chatgpt/callback.hpp"
#include "links/media_proxy.hpp"
#include "fakes/fake_media_tool.hpp"
#include "support/chatgpt_world.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
const std::string k_code = "orvel-abcd-efgh-jkmn";

TEST(MediaProxyParts, PortsAndAddresses) {
    const std::pair<std::string, std::optional<std::uint16_t>> ports[] = {
        {"8188", 8188}, {"08188", 8188}, {"+8188", 8188}, {"65535", 65535}, {"0", 0},
        {"65536", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {"", std::nullopt},
        {"81a", std::nullopt}, {" 81", std::nullopt},
    };
    for (const auto& [text, port] : ports) EXPECT_EQ(parse_tool_port(text), port) << text;

    struct Allowed {
        std::uint16_t port;
        bool allowed;
    };
    for (auto c : {Allowed{80, false}, Allowed{1023, false}, Allowed{1024, true}, Allowed{8787, false},
                   Allowed{8188, true}})
        EXPECT_EQ(tool_port_allowed(c.port, 8787), c.allowed) << c.port;

    struct Address {
        std::uint16_t port;
        std::string path, query, address;
    };
    const Address addresses[] = {
        {8188, "/v1/orvel/media/tool/8188/a/b", "x=1", "http://127.0.0.1:8188/a/b?x=1"},
        {8188, "/v1/orvel/media/tool/8188/view%20it/%2F", "", "http://127.0.0.1:8188/view%20it/%2F"},
        {8188, "/v1/orvel/media/tool/08188/a", "q", "http://127.0.0.1:8188/?q"},
        {818, "/v1/orvel/media/tool/818/x", "", "http://127.0.0.1:818/x"},
    };
    for (const auto& a : addresses) EXPECT_EQ(tool_address(a.port, a.path, a.query), a.address) << a.path;
}

class MediaProxy : public ::testing::Test {
protected:
    MediaProxy() {
        t.state->client = test::loopback_client();
        t.state->settings().change([&](Settings& s) { s.access_code = k_code; });
        served = std::make_unique<testing::ServedRouter>(make_server_router(t.state, server_routes(t.state)));
        client = std::make_unique<httplib::Client>("127.0.0.1", served->port());
        client->set_read_timeout(30, 0);
    }
    ~MediaProxy() override {
        client.reset();
        served.reset();
        t.state->client.reset();
    }

    std::string route(unsigned port, const std::string& rest) const {
        return fmt::format("/v1/orvel/media/tool/{}{}", port, rest);
    }
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + k_code}, {"X-Phone-Only", "1"}}; }

    test::TestState t;
    test::FakeMediaTool tool;
    std::unique_ptr<testing::ServedRouter> served;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(MediaProxy, PassesTheRequestOnAsItArrived) {
    auto r = client->Get(route(tool.port(), "/echo/a%20b/c?x=1&y=%2F"), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto seen = json::parse(r->body);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["target"], "/echo/a%20b/c?x=1&y=%2F");
    // Nothing of the phone's own headers goes to the tool.
    EXPECT_FALSE(seen["headers"].contains("authorization"));
    EXPECT_FALSE(seen["headers"].contains("x-phone-only"));
    // The tool's type comes back; its other headers stay behind.
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(r->has_header("Content-Disposition"));
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    EXPECT_FALSE(r->has_header("X-Tool-Private"));

    const std::string body(3 * 1024 * 1024 + 7, 'b');
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
        httplib::Request req;
        req.method = method;
        req.path = route(tool.port(), "/echo/prompt");
        req.headers = auth();
        req.set_header("Content-Type", "image/png");
        req.body = body;
        auto sent = client->send(req);
        ASSERT_TRUE(sent) << method;
        ASSERT_EQ(sent->status, 200) << method;
        auto echoed = json::parse(sent->body);
        EXPECT_EQ(echoed["method"], method);
        EXPECT_EQ(echoed["body_size"], body.size()) << method;
        EXPECT_EQ(echoed["body_sha256"], sha256_hex(body)) << method;
        EXPECT_EQ(echoed["headers"]["content-type"], "image/png") << method;
    }
}

TEST_F(MediaProxy, StreamsTheToolsAnswerAsItComes) {
    std::vector<std::string> pieces;
    auto r = client->Get(route(tool.port(), "/stream?pieces=20"), auth(), [&](const char* data, size_t n) {
        pieces.emplace_back(data, n);
        return true;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
    std::string whole;
    for (const auto& p : pieces) whole += p;
    ASSERT_EQ(whole.size(), 20u * 16);
    EXPECT_TRUE(whole.starts_with("data: piece0000\n"));
    EXPECT_TRUE(whole.ends_with("data: piece0019\n"));
    // The tool sends a piece every 20 ms: they reach the phone apart, not gathered into one.
    EXPECT_GT(pieces.size(), 5u);
}

TEST_F(MediaProxy, ToolStatusesPassThroughAndABreakStaysABreak) {
    for (int status : {404, 500, 201}) {
        auto r = client->Get(route(tool.port(), fmt::format("/status/{}", status)), auth());
        ASSERT_TRUE(r) << status;
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->body, fmt::format("tool says {}", status));
    }
    auto cut = client->Get(route(tool.port(), "/break"), auth());
    EXPECT_FALSE(cut && cut->status == 200 && cut->body.size() == 1000);
}

TEST_F(MediaProxy, RefusesPortsThatAreNoTools) {
    auto check = [&](unsigned port) {
        auto r = client->Get(route(port, "/echo"), auth());
        ASSERT_TRUE(r) << port;
        EXPECT_EQ(r->status, 400) << port;
        EXPECT_EQ(json::parse(r->body),
                  (json{{"error", {{"message", "That port isn't one of your AI tools."}, {"type", "orvel_desktop"}}}}))
            << port;
    };
    check(80);
    check(1023);
    check(t.state->settings().snapshot().port);
    // A sign-in's redirect listener, while it waits.
    {
        Runtime runtime(1);
        auto listeners = open_callback_listeners(runtime.executor(), 0);
        ASSERT_TRUE(listeners);
        check((*listeners)->port);
        (*listeners)->close();
    }
    EXPECT_EQ(tool.requests(), 0);
    EXPECT_EQ(t.lines("err").size(), 4u);

    auto bad = client->Get("/v1/orvel/media/tool/70000/echo", auth());
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(MediaProxy, NothingListeningGives502Text) {
    unsigned closed_port = 0;
    {
        test::FakeUpstream gone([](httplib::Server&) {});
        closed_port = gone.port();
    }
    auto r = client->Get(route(closed_port, "/x"), auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, "nothing on that port");
    EXPECT_TRUE(t.lines("err").empty());
}

TEST_F(MediaProxy, TheGuardComesFirst) {
    auto r = client->Get(route(tool.port(), "/echo"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(tool.requests(), 0);
}

}  // namespace
}  // namespace orvel
