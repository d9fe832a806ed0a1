// The one record of header fields, the one check of what may be sent in
// them, and every side of our HTTP holding back the values it refuses.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_relay.hpp"
#include "fakes/scripted_server.hpp"
#include "http/api.hpp"
#include "http/client.hpp"
#include "http/headers.hpp"
#include "http/loopback.hpp"
#include "http/websocket.hpp"
#include "support/run_task.hpp"
#include "support/serving.hpp"

namespace orvel::http {
namespace {

using test::FakeRelay;
using test::ScriptedServer;

// Each could end a head early or smuggle a field of its own past a reader.
const std::vector<std::string> k_bad_values = {
    "a\r\nx-evil: 1", "a\nb", "a\rb", std::string("a\0b", 3), "a\x01" "b", "a\x1f", "del\x7f",
};

TEST(Headers, NamesIgnoreCaseAndFieldsKeepTheirOrder) {
    Headers headers{{"Content-Type", "text/plain"}, {"X-Two", "first"}};
    headers.add("x-two", "second");
    headers.add("X-Folded", "a");
    headers.continue_last("b");
    EXPECT_EQ(headers.get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(headers.get("x-TWO"), "first");
    EXPECT_EQ(headers.get("x-folded"), "a b");
    EXPECT_FALSE(headers.has("x-three"));

    headers.set("X-TWO", "only");
    headers.remove("CONTENT-type");
    EXPECT_EQ(headers.fields(), (std::vector<Headers::Field>{{"X-Folded", "a b"}, {"X-TWO", "only"}}));

    Headers none;
    none.continue_last("stray");
    EXPECT_TRUE(none.empty());
}

TEST(HeaderChecks, ValuesAndNames) {
    for (const std::string good : {"", "s3cret value\twith tab ~", "caf\xc3\xa9"})
        EXPECT_TRUE(valid_header_value(good)) << good;
    for (const auto& bad : k_bad_values) EXPECT_FALSE(valid_header_value(bad)) << ::testing::PrintToString(bad);
    for (const char* good : {"x-orvel-secret", "GET", "!#$%&'*+-.^_`|~09azAZ"}) EXPECT_TRUE(valid_token(good)) << good;
    for (const char* bad : {"", "bad name", "bad:name", "a\"b", "a(b)", "a/b", "a\x7f", "caf\xc3\xa9"})
        EXPECT_FALSE(valid_token(bad)) << bad;
}

// The failure of a result, or a word that says there was none.
template <class Outcome>
std::string failure_of(const Outcome& outcome) {
    return outcome ? "no failure" : outcome.error();
}

// The value at `/{n}` of the route table goes out in a field of the answer.
std::shared_ptr<const Router> router_setting_bad_fields() {
    auto response = [](Request request) -> Task<Reply> {
        Response answer = text_response(200, "sent");
        answer.headers.add("x-a", k_bad_values.at(std::stoul(request.params.at("n"))));
        co_return answer;
    };
    auto streamed = [](Request request) -> Task<Reply> {
        Streamed answer;
        answer.headers.add("x-a", k_bad_values.at(std::stoul(request.params.at("n"))));
        answer.producer = [](std::shared_ptr<StreamSink> sink) -> Task<void> { co_await sink->write("sent"); };
        co_return answer;
    };
    auto on_error = [](std::string reason) { return text_response(500, reason); };
    return std::make_shared<Router>(
        std::vector<Route>{{"GET", "/response/{n}", response}, {"GET", "/stream/{n}", streamed}}, on_error);
}

// The client, the loopback replay and the websocket refuse such a value
// before they connect; the server gives its error answer in place of the
// handler's.
TEST(HeaderChecks, NoSideOfOurHttpSendsARefusedValue) {
    Runtime runtime{2};
    ScriptedServer local({"HTTP/1.1 204 No Content\r\n\r\n"}, false);
    FakeRelay relay;
    ClientOptions no_proxies;
    no_proxies.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto client = build_http_client(no_proxies);
    testing::ServedRouter served(router_setting_bad_fields());
    auto ws_address = parse_ws_address(relay.url());
    ASSERT_TRUE(ws_address) << ws_address.error();

    for (std::size_t n = 0; n < k_bad_values.size(); ++n) {
        const std::string& value = k_bad_values[n];
        SCOPED_TRACE(::testing::PrintToString(value));

        ClientRequest outgoing;
        outgoing.url = "http://127.0.0.1:" + std::to_string(local.port()) + "/";
        outgoing.headers.add("X-A", value);
        EXPECT_EQ(failure_of(client->send_blocking(outgoing)), "invalid value for header X-A");

        LoopbackRequest replay{local.port(), "GET", "/", {{"authorization", value}}, {}};
        auto on_head = [](LoopbackHead) {};
        auto on_piece = [](std::string) {};
        auto replayed = test::run_task(
            runtime, call_loopback(std::move(replay), on_head, on_piece, std::make_shared<StopSwitch>()));
        EXPECT_EQ(failure_of(replayed), "bad value for header authorization");

        WsOptions upgrade;
        upgrade.headers = {{"x-orvel-secret", value}};
        auto socket = test::run_task(runtime, ws_connect(*ws_address, std::move(upgrade)));
        EXPECT_EQ(socket ? "no failure" : socket.error().text, "bad header x-orvel-secret");

        for (const char* kind : {"response", "stream"}) {
            SCOPED_TRACE(kind);
            testing::RawClient raw(served.port());
            ASSERT_TRUE(raw.send(fmt::format("GET /{}/{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kind, n)));
            ASSERT_TRUE(raw.read_to_close());
            const std::string& answer = raw.received();
            EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
            EXPECT_NE(answer.find("\r\n\r\nbad value for header x-a"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("sent"), std::string::npos) << answer;
        }
    }
    EXPECT_TRUE(local.requests().empty());
    EXPECT_TRUE(relay.upgrades().empty());
}

}  // namespace
}  // namespace orvel::http
