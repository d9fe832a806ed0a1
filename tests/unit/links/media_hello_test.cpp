// The media hello: which addresses the phone is given, which apps are listed,
// and the whole answer through the guard with the facts put in by the test.

#include <gtest/gtest.h>
#include <httplib.h>

#include "links/media_hello.hpp"
#include "links/peers.hpp"
#include "links/peers_where.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;
using platform::AdapterAddress;

// Checks the answer a phone gets when it says hello: the base URLs it can try, the apps this PC
// offers, and the PC's name and version. The first two tests call media_hello_answer with
// ready-made facts, while the last sends requests through the access guard to get_media_hello,
// whose facts come from callbacks in a shared MediaHelloSources. Because the route holds that same
// object, replacing a callback between two requests changes the next answer.
TEST(MediaHello, OnlyAddressesThePhoneCanReach) {
    const std::vector<AdapterAddress> adapters = {
        {"lo", "127.0.0.1", false},     {"eth0", "192.168.1.20", false}, {"eth0", "fe80::1", true},
        {"eth1", "169.254.3.4", false}, {"tun", "100.100.1.2", false},   {"tun", "100.128.0.1", false},
        {"tun", "100.64.0.1", false},   {"tun", "100.63.255.255", false}, {"br", "172.31.0.5", false},
        {"br", "172.32.0.5", false},    {"br", "172.15.0.1", false},     {"wg", "10.0.0.7", false},
        {"v6", "fd00::10", true},       {"odd", "192.168.1.020", false},  {"pub", "8.8.4.4", false},
    };
    EXPECT_EQ(media_hello_answer({adapters, false, false}, false, false, 9000, "Desk", "1")["lan"],
              json({"http://192.168.1.20:9000/v1", "http://100.100.1.2:9000/v1", "http://100.64.0.1:9000/v1",
                    "http://172.31.0.5:9000/v1", "http://10.0.0.7:9000/v1"}));
    // The where route keeps to the private ranges.
    EXPECT_EQ(lan_addresses(adapters, 9000),
              (std::vector<std::string>{"http://192.168.1.20:9000/v1", "http://172.31.0.5:9000/v1",
                                        "http://10.0.0.7:9000/v1"}));
}

TEST(MediaHello, TheAppsListedFollowTheirSettingsAndProbes) {
    struct Case {
        bool claude_desktop, codex, claude_cli, ollama;
        std::vector<std::string> has;
    };
    const Case cases[] = {
        {false, false, false, true, {"ollama"}},
        {true, true, true, true, {"claude-desktop", "codex-desktop", "claude-cli", "ollama"}},
        {false, true, true, false, {"codex-desktop", "claude-cli"}},
        {false, false, false, false, {}},
    };
    for (const auto& c : cases) {
        MediaHelloFacts facts{{}, c.codex, c.claude_cli};
        auto answer = media_hello_answer(facts, c.claude_desktop, c.ollama, 8787, "Desk", "1.2.3");
        // Compared as whole arrays, so the order is fixed too, and no app at all must give an
        // empty array and not null.
        EXPECT_EQ(answer["has"], json(c.has));
    }
}

TEST(MediaHello, TheRouteAnswersBehindTheGuard) {
    test::TestState t;
    EXPECT_TRUE(t.state->settings().change([](Settings& s) {
        s.access_code = "hello-code";
        // The address handed out carries this port from the settings, not the one the test server
        // really listens on.
        s.port = 9123;
        s.use_claude_desktop = false;
        s.use_ollama = true;
    }));
    auto sources = std::make_shared<MediaHelloSources>();
    sources->adapters = [] {
        return Result<std::vector<AdapterAddress>>(
            std::vector<AdapterAddress>{{"eth0", "192.168.1.20", false}, {"eth1", "169.254.3.4", false}});
    };
    sources->codex_email = [] { return std::optional<std::string>(""); };  // signed in, no e-mail known
    sources->claude_cli = [] { return false; };
    sources->version = "9.8.7";
    std::vector<http::Route> routes = {
        {"GET", "/v1/orvel/media/hello",
         [d = links_deps(t.state, {.media_hello = sources})](http::Request r) {
             return get_media_hello(d, std::move(r));
         }},
    };
    testing::ServedRouter served(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
    httplib::Client client("127.0.0.1", served.port());
    client.set_read_timeout(10, 0);

    auto refused = client.Get("/v1/orvel/media/hello", {{"Authorization", "Bearer nope"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find("Orvel Media: wrong access code."), std::string::npos) << refused->body;

    auto answer = client.Get("/v1/orvel/media/hello", {{"Authorization", "Bearer hello-code"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const std::string expected = R"({"client_id":"orvel-desktop-media","has":["codex-desktop","ollama"],)"
                                 R"("kind":"Windows","lan":["http://192.168.1.20:9123/v1"],"name":)" +
                                 json(pc_name()).dump() + R"(,"version":"9.8.7"})";
    EXPECT_EQ(answer->body, expected);

    // An adapter list that can't be read leaves `lan` empty and nothing else.
    sources->adapters = [] { return Result<std::vector<AdapterAddress>>(fail("no list")); };
    // No value at all, unlike the empty text above, means not signed in, so codex-desktop leaves
    // the list.
    sources->codex_email = [] { return std::optional<std::string>(); };
    answer = client.Get("/v1/orvel/media/hello", {{"Authorization", "Bearer hello-code"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(answer->body)["lan"], json::array());
    EXPECT_EQ(json::parse(answer->body)["has"], json({"ollama"}));
}

}  // namespace
}  // namespace orvel
