// Who the `Host` header lets in: a head with two of them is refused, and an
// agent on this PC is one that names a loopback address of it (or
// "localhost") with the port it came in on, through no proxy.

#include <gtest/gtest.h>

#include "http/api.hpp"
#include "http/local_caller.hpp"
#include "support/serving.hpp"

namespace orvel {
namespace {

using http::Reply;
using http::Request;

Request agent_request(std::string host, std::uint16_t port, std::string peer = "127.0.0.1") {
    Request request;
    request.peer_address = std::move(peer);
    request.local_port = port;
    request.headers.add("host", std::move(host));
    return request;
}

TEST(LocalAgent, HostNamesThisPcsLoopbackWithThePortItCameIn) {
    struct Case {
        std::string host;
        std::uint16_t port;
        bool agent;
    };
    const Case cases[] = {
        {"127.0.0.1:8787", 8787, true},
        {"127.0.0.5:8787", 8787, true},
        {"127.255.255.254:8787", 8787, true},
        {"[::1]:8787", 8787, true},
        {"[0:0:0:0:0:0:0:1]:8787", 8787, true},
        {"[::ffff:127.0.0.2]:8787", 8787, true},
        {"localhost:8787", 8787, true},
        {"LocalHost:8787", 8787, true},
        // The port a scheme implies may be left out, and only then.
        {"127.0.0.3", 80, true},
        {"[::1]", 80, true},
        {"localhost", 80, true},
        {"localhost:", 80, false},
        {"127.0.0.1", 8787, false},
        {"127.0.0.1:8788", 8787, false},
        {"127.0.0.1:08787", 8787, false},
        {"127.0.0.1:8787:8787", 8787, false},
        {"127.0.0.1: 8787", 8787, false},
        // Names a resolver could point anywhere, and spellings no URL's host has.
        {"orvel.example:8787", 8787, false},
        {"127.0.0.1.nip.io:8787", 8787, false},
        {"localhost.:8787", 8787, false},
        {"localhost.localdomain:8787", 8787, false},
        {"127.1:8787", 8787, false},
        {"0x7f.0.0.1:8787", 8787, false},
        {"2130706433:8787", 8787, false},
        {"[127.0.0.1]:8787", 8787, false},
        {"::1:8787", 8787, false},
        {"[::1%lo]:8787", 8787, false},
        {"[::1]8787", 8787, false},
        {"10.0.0.1:8787", 8787, false},
        {"[::ffff:10.0.0.1]:8787", 8787, false},
        {"0.0.0.0:8787", 8787, false},
        {"", 8787, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::is_local_agent(agent_request(c.host, c.port)), c.agent) << c.host << " on " << c.port;
}

TEST(LocalAgent, ARequestAProxyPassedOnIsNoAgentsWhateverItsHost) {
    // Each of the three marks, with any value (an empty one too), in any case.
    const std::pair<std::string, std::string> marks[] = {
        {"Via", "1.1 orvel"},     {"via", ""},
        {"Forwarded", "for=192.168.1.20"}, {"FORWARDED", "by=127.0.0.1"},
        {"X-Forwarded-For", "192.168.1.20"}, {"x-forwarded-for", "127.0.0.1"},
    };
    for (const auto& [name, value] : marks) {
        Request request = agent_request("127.0.0.1:8787", 8787);
        ASSERT_TRUE(http::is_local_agent(request));
        request.headers.add(name, value);
        EXPECT_TRUE(http::was_passed_on(request.headers)) << name;
        EXPECT_FALSE(http::is_local_agent(request)) << name << ": " << value;
        // Still a program on this PC, only not one that speaks for itself.
        EXPECT_TRUE(http::is_local_caller(request)) << name;
    }
    Request page = agent_request("127.0.0.1:8787", 8787);
    page.headers.add("origin", "http://127.0.0.1:8787");
    EXPECT_FALSE(http::is_local_agent(page));
    EXPECT_FALSE(http::is_local_agent(agent_request("127.0.0.1:8787", 8787, "192.168.1.20")));
    EXPECT_FALSE(http::was_passed_on(http::Headers{{"x-forwarded-host", "a"}, {"x-real-ip", "b"}}));
}

// A route that says what the server made of its caller and Host.
class HostHeaderTest : public ::testing::Test {
protected:
    HostHeaderTest() {
        std::vector<http::Route> routes = {
            {"GET", "/who", [](Request r) -> Task<Reply> {
                 std::string host(r.headers.get("host").value_or("-"));
                 co_return http::text_response(200, (http::is_local_agent(r) ? "agent " : "other ") + host);
             }},
        };
        auto on_error = [](std::string reason) { return http::text_response(500, reason); };
        m_served = std::make_unique<testing::ServedRouter>(std::make_shared<http::Router>(std::move(routes), on_error));
    }
    std::string port() const { return std::to_string(m_served->port()); }

    std::unique_ptr<testing::ServedRouter> m_served;
};

TEST_F(HostHeaderTest, TwoHostFieldsAreRefusedAndTheConnectionClosed) {
    const std::string fields[] = {
        "Host: 127.0.0.1:" + port() + "\r\nHost: orvel.example\r\n",
        "Host: orvel.example\r\nHost: 127.0.0.1:" + port() + "\r\n",
        "Host: 127.0.0.1:" + port() + "\r\nhost: 127.0.0.1:" + port() + "\r\n",
        "HOST: a\r\nAccept: */*\r\nHost: b\r\n",
    };
    for (const auto& head : fields) {
        testing::RawClient raw(m_served->port());
        ASSERT_TRUE(raw.send("GET /who HTTP/1.1\r\n" + head + "\r\n"));
        ASSERT_TRUE(raw.read_to_close()) << head;
        EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400 ")) << head << raw.received();
        EXPECT_EQ(raw.received().find("agent"), std::string::npos) << raw.received();
    }
    // One Host, on a connection that goes on to a second request.
    testing::RawClient raw(m_served->port());
    ASSERT_TRUE(raw.send("GET /who HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n\r\n"));
    ASSERT_TRUE(raw.read_until("agent 127.0.0.1:" + port())) << raw.received();
    ASSERT_TRUE(raw.send("GET /who HTTP/1.1\r\nHost: [::1]:" + port() + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(raw.read_to_close());
    EXPECT_NE(raw.received().find("agent [::1]:" + port()), std::string::npos) << raw.received();
}

TEST_F(HostHeaderTest, AnAgentOnAnotherLoopbackAddressNamesItself) {
    for (const std::string host : {"127.0.0.5", "localhost"}) {
        testing::RawClient raw(m_served->port(), "127.0.0.5");
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.send("GET /who HTTP/1.1\r\nHost: " + host + ":" + port() + "\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(raw.read_to_close());
        EXPECT_NE(raw.received().find("\r\n\r\nagent " + host), std::string::npos) << raw.received();
    }
}

}  // namespace
}  // namespace orvel
