// The websocket client against a relay fake of our own, on loopback only.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "fakes/fake_relay.hpp"
#include "http/websocket.hpp"
#include "support/run_task.hpp"

namespace orvel::http {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::run_task;

TEST(WsAddress, TakesUrlsApart) {
    struct Case {
        const char* url;
        bool secure;
        const char* host;
        std::uint16_t port;
        const char* target;
    };
    const Case cases[] = {
        {"ws://relay.example/desktop?id=abc&also=d1,d2", false, "relay.example", 80,
         "/desktop?id=abc&also=d1,d2"},
        {"wss://relay.example", true, "relay.example", 443, "/"},
        {"wss://relay.example:8443/b/desktop?id=x", true, "relay.example", 8443, "/b/desktop?id=x"},
        {"ws://[::1]:9000/desktop", false, "::1", 9000, "/desktop"},
        {"ws://127.0.0.1:/x", false, "127.0.0.1", 80, "/x"},
        {"ws:///desktop", false, "", 80, "/desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto address = parse_ws_address(c.url);
        ASSERT_TRUE(address) << address.error();
        EXPECT_EQ(address->secure, c.secure);
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->target, c.target);
    }
}

TEST(WsAddress, RefusesWhatIsNoWebsocketUrl) {
    for (const char* url : {"relay.example/desktop", "", "https://relay.example", "ws://h:99999/",
                            "ws://h:0/", "ws://a b/"}) {
        SCOPED_TRACE(url);
        auto address = parse_ws_address(url);
        ASSERT_FALSE(address);
        EXPECT_FALSE(address.error().empty());
    }
}

class WebSocketTest : public ::testing::Test {
protected:
    WsAddress address_of(const FakeRelay& relay, const std::string& path = "/") {
        auto address = parse_ws_address(relay.url() + path);
        EXPECT_TRUE(address) << address.error();
        return *address;
    }
    WsConnectResult connect(WsAddress address, WsOptions options = {}) {
        return run_task(m_runtime, ws_connect(std::move(address), std::move(options)));
    }

    Runtime m_runtime{2};
};

TEST_F(WebSocketTest, SendsPathAndHeadersAndCarriesTextBothWays) {
    FakeRelay relay;
    WsOptions options;
    options.headers = {{"x-orvel-secret", "pc-secret"}};
    auto socket = connect(address_of(relay, "/desktop?id=pc1&also=old1,old2"), options);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));

    auto upgrades = relay.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/desktop?id=pc1&also=old1,old2");
    EXPECT_EQ(upgrades[0].headers["x-orvel-secret"], "pc-secret");
    EXPECT_EQ(upgrades[0].headers["host"], "127.0.0.1:" + std::to_string(relay.port()));

    auto sent = run_task(m_runtime, (*socket)->write_text(R"({"t":"hello"})"));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(relay.wait_for_texts(1));
    EXPECT_EQ(relay.texts()[0], R"({"t":"hello"})");

    relay.send_text(R"({"id":"1","t":"req"})");
    auto message = run_task(m_runtime, (*socket)->read());
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, WsKind::text);
    EXPECT_EQ(message->data, R"({"id":"1","t":"req"})");
}

TEST_F(WebSocketTest, AnswersPingsWithTheSamePayloadAndReportsEveryFrame) {
    FakeRelay relay;
    std::atomic<int> frames{0};
    WsOptions options;
    options.on_frame = [&frames] { ++frames; };
    auto socket = connect(address_of(relay), options);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));

    // Pings are handled inside a pending read, as a reader loop would have one.
    auto ws = *socket;
    auto reading = asio::co_spawn(m_runtime.executor(), ws->read(), asio::use_future);
    relay.send_ping("tick-42");
    ASSERT_TRUE(relay.wait_until([](FakeRelay& r) { return !r.pongs().empty(); }));
    EXPECT_EQ(relay.pongs()[0], "tick-42");
    EXPECT_EQ(frames.load(), 1);

    relay.send_text("after");
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto message = reading.get();
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->data, "after");
    EXPECT_EQ(frames.load(), 2);
}

TEST_F(WebSocketTest, CloseFromEitherSide) {
    FakeRelay relay;
    auto first = connect(address_of(relay));
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));
    relay.send_close();
    auto message = run_task(m_runtime, (*first)->read());
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->kind, WsKind::closed);

    // Our own close carries no code, and the relay sees it as a proper close.
    auto second = connect(address_of(relay));
    ASSERT_TRUE(second) << second.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(2));
    auto ws = *second;
    auto reading = asio::co_spawn(m_runtime.executor(), ws->read(), asio::use_future);
    run_task(m_runtime, ws->close());
    ASSERT_TRUE(relay.wait_for_ended(2));
    EXPECT_EQ(relay.closes_without_code(), 1u);
    // The pending read ends too, whatever it makes of the close.
    EXPECT_EQ(reading.wait_for(5s), std::future_status::ready);
}

// A message over the limit is read to its end and dropped, keeping only its
// start; the messages around it come through whole on the same connection.
TEST_F(WebSocketTest, AMessageOverTheLimitReadsAsTooBigAndTheConnectionGoesOn) {
    FakeRelay relay;
    WsOptions options;
    options.message_limit = 200'000;
    std::atomic<int> frames{0};
    options.on_frame = [&frames] { ++frames; };
    auto socket = connect(address_of(relay), options);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));

    const std::string at_limit(200'000, 'a');
    const std::string over = "{\"id\":\"big\"," + std::string(1'000'000, 'b');
    relay.send_text(at_limit);
    relay.send_text(over);
    relay.send_text("");
    relay.send_text("after");
    struct Expected {
        WsKind kind;
        std::string data;
    };
    const Expected expected[] = {
        {WsKind::text, at_limit},
        {WsKind::too_big, over.substr(0, k_ws_kept_start)},
        {WsKind::text, ""},
        {WsKind::text, "after"},
    };
    for (const auto& e : expected) {
        auto message = run_task(m_runtime, (*socket)->read());
        ASSERT_TRUE(message) << message.error();
        EXPECT_EQ(message->kind, e.kind);
        EXPECT_EQ(message->data.size(), e.data.size());
        EXPECT_TRUE(message->data == e.data);
    }
    // A long message counts as traffic while it arrives, not only at its end.
    EXPECT_GT(frames.load(), 4);
    EXPECT_EQ(relay.ended(), 0u);
}

// With pings taken over, the connection leaves them unanswered: the one pong
// the relay gets is the caller's, in turn with the caller's text.
TEST_F(WebSocketTest, PingsTakenOverAreAnsweredByTheCallerInTurn) {
    FakeRelay relay;
    std::mutex lock;
    std::vector<std::string> pings;
    std::atomic<int> frames{0};
    WsOptions options;
    options.on_frame = [&frames] { ++frames; };
    options.on_ping = [&](std::string payload) {
        std::lock_guard guard(lock);
        pings.push_back(std::move(payload));
    };
    auto socket = connect(address_of(relay), options);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));

    relay.send_ping("p1");
    relay.send_ping("");
    relay.send_text("after");
    auto message = run_task(m_runtime, (*socket)->read());
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->data, "after");
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(pings, (std::vector<std::string>{"p1", ""}));
    }
    EXPECT_EQ(frames.load(), 3);

    ASSERT_TRUE(run_task(m_runtime, (*socket)->write_text("first")));
    ASSERT_TRUE(run_task(m_runtime, (*socket)->write_pong("p1")));
    ASSERT_TRUE(run_task(m_runtime, (*socket)->write_text("second")));
    ASSERT_TRUE(relay.wait_for_texts(2));
    EXPECT_EQ(relay.pongs(), std::vector<std::string>{"p1"});
}

// A relay that no longer reads never answers our close; close comes back
// once its frame has left, long before the close limit.
TEST_F(WebSocketTest, CloseComesBackOnceItsFrameHasLeft) {
    FakeRelay relay(FakeRelay::Options{.silent = true});
    WsOptions options;
    options.close_limit = 60s;
    auto socket = connect(address_of(relay), options);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));
    auto ws = *socket;
    auto reading = asio::co_spawn(m_runtime.executor(), ws->read(), asio::use_future);
    auto closing = asio::co_spawn(m_runtime.executor(), ws->close(), asio::use_future);
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    // A close frame of ours: final, opcode 8, masked, no payload (so no code).
    ASSERT_TRUE(relay.wait_until([](FakeRelay& r) { return r.raw().size() >= 6; }));
    const std::string raw = relay.raw();
    EXPECT_EQ(raw.size(), 6u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x88);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x80);
    ws->abort();
    EXPECT_EQ(reading.wait_for(5s), std::future_status::ready);
}

TEST_F(WebSocketTest, ADroppedLinkEndsTheRead) {
    FakeRelay relay;
    auto socket = connect(address_of(relay));
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));
    auto ws = *socket;
    auto reading = asio::co_spawn(m_runtime.executor(), ws->read(), asio::use_future);
    ws->abort();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto message = reading.get();
    EXPECT_TRUE(!message || message->kind == WsKind::closed);
}

TEST_F(WebSocketTest, RefusedUpgradeGivesItsStatus) {
    FakeRelay relay(FakeRelay::Options{.refuse_status = 403});
    auto socket = connect(address_of(relay, "/desktop?id=pc1"));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().status, 403u);
    EXPECT_FALSE(socket.error().text.empty());

    relay.set_refuse_status(500);
    socket = connect(address_of(relay));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().status, 500u);
}

TEST_F(WebSocketTest, NothingListeningGivesTheSystemsText) {
    WsAddress address;
    {
        FakeRelay gone;
        address = address_of(gone);
    }
    auto socket = connect(address);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().status, 0u);
    EXPECT_EQ(socket.error().text, "Connection refused");
}

TEST_F(WebSocketTest, AnUnansweredUpgradeTimesOut) {
    FakeRelay relay(FakeRelay::Options{.stall_upgrade = true});
    WsOptions options;
    options.handshake_limit = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto socket = connect(address_of(relay), options);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().text, "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Refused before any connection: a value that could split the request, and
// one too long for Beast, which would otherwise throw out of the connect.
TEST_F(WebSocketTest, HeadersThatCannotGoOutAsTheyAreAreRefused) {
    struct Case {
        std::string value;
        std::string failure;
    };
    const Case cases[] = {
        {"a\r\nx-evil: 1", "bad header x-orvel-secret"},
        {std::string(70'000, 's'), "header x-orvel-secret is too long"},
    };
    FakeRelay relay;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        WsOptions options;
        options.headers = {{"x-orvel-secret", c.value}};
        auto socket = connect(address_of(relay), options);
        ASSERT_FALSE(socket);
        EXPECT_EQ(socket.error().text, c.failure);
    }
    EXPECT_TRUE(relay.upgrades().empty());
}

TEST_F(WebSocketTest, TlsChecksTheCertificateAndTheName) {
    FakeRelay relay(FakeRelay::Options{.tls = true});

    // Not signed by a root the system trusts.
    auto untrusted = connect(address_of(relay));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos)
        << untrusted.error().text;

    WsOptions trusting;
    trusting.extra_root_pem = relay.certificate_pem();
    trusting.headers = {{"x-orvel-secret", "s"}};
    // Pings are taken out of the decrypted bytes, as over a plain connection.
    auto pinged = std::make_shared<std::atomic<int>>(0);
    trusting.on_ping = [pinged](std::string payload) {
        if (payload == "over tls") ++*pinged;
    };
    auto trusted = connect(address_of(relay, "/desktop?id=pc1"), trusting);
    ASSERT_TRUE(trusted) << trusted.error().text;
    ASSERT_TRUE(relay.wait_for_accepted(1));
    EXPECT_EQ(relay.upgrades().back().target, "/desktop?id=pc1");
    auto sent = run_task(m_runtime, (*trusted)->write_text("over tls"));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(relay.wait_for_texts(1));
    EXPECT_EQ(relay.texts()[0], "over tls");
    relay.send_ping("over tls");
    relay.send_text("after the ping");
    auto message = run_task(m_runtime, (*trusted)->read());
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->data, "after the ping");
    EXPECT_EQ(pinged->load(), 1);

    // A trusted certificate for another name is still refused.
    auto address = address_of(relay);
    address.host = "localhost";
    auto wrong_name = connect(address, trusting);
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().text.find("certificate verify failed"), std::string::npos)
        << wrong_name.error().text;
}

// Where "localhost" names both loopback addresses, the IPv4 one is tried first.
TEST_F(WebSocketTest, TriesIpv4BeforeIpv6) {
    FakeRelay v4;
    std::optional<FakeRelay> v6;
    try {
        v6.emplace(FakeRelay::Options{.address = "::1", .port = v4.port()});
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback with a free port " << v4.port();
    }
    auto address = address_of(v4);
    address.host = "localhost";
    auto socket = connect(address);
    ASSERT_TRUE(socket) << socket.error().text;
    ASSERT_TRUE(v4.wait_for_accepted(1));
    EXPECT_EQ(v6->upgrades().size(), 0u);
}

}  // namespace
}  // namespace orvel::http
