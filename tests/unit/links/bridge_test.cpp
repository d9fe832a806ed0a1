// The relay bridge against a relay fake and a scripted local server, both on
// 127.0.0.1, with the long waits in virtual time.

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "links/bridge.hpp"
#include "fakes/fake_media_tool.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/scripted_server.hpp"
#include "http/local_caller.hpp"
#include "support/program_routes.hpp"
#include "api/guard.hpp"
#include "platform/secrets.hpp"
#include "support/chatgpt_world.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/temp_dir.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::ScriptedServer;
using json = nlohmann::json;

// Polls `done` for up to five seconds of real time.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

TEST(BridgeAddress, BuiltFromTheSettings) {
    struct Case {
        const char* url;
        std::vector<std::string> old_ids;
        const char* address;
    };
    const Case cases[] = {
        {"https://relay.example", {}, "wss://relay.example/desktop?id=pc1"},
        {"  https://relay.example/base///  ", {}, "wss://relay.example/base/desktop?id=pc1"},
        {"http://127.0.0.1:9000/", {"old1", "old2"}, "ws://127.0.0.1:9000/desktop?id=pc1&also=old1,old2"},
        {"wss://relay.example", {"old1"}, "wss://relay.example/desktop?id=pc1&also=old1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Settings settings;
        settings.bridge_url = c.url;
        settings.pc_id = "pc1";
        settings.old_ids = c.old_ids;
        EXPECT_EQ(bridge_connection_address(settings), c.address);
    }
}

TEST(RelayFrames, WrittenCompactWithSortedKeys) {
    EXPECT_EQ(head_frame("r1", 200, "text/event-stream"),
              R"({"headers":{"content-type":"text/event-stream"},"id":"r1","status":200,"t":"head"})");
    EXPECT_EQ(data_frame("r1", "first"), R"({"chunk":"Zmlyc3Q=","id":"r1","t":"data"})");
    EXPECT_EQ(end_frame("r1"), R"({"id":"r1","t":"end"})");
    EXPECT_EQ(err_frame("r1", "Connection refused"),
              R"({"id":"r1","message":"Orvel Desktop isn't answering: Connection refused","t":"err"})");
}

TEST(RelayFrames, RequestDefaults) {
    struct Case {
        const char* frame;
        const char* method;
        const char* path;
        const char* body;
        const char* client;
        const char* content_type;
    };
    const Case cases[] = {
        {R"({"t":"req","id":"a"})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","id":"a","method":"get","path":"/v1?x=1"})", "get", "/v1?x=1", "", "phone",
         "application/json"},
        {R"({"t":"req","id":"a","method":"GE T"})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","id":"a","method":5,"path":null,"client":7})", "GET", "/", "", "phone",
         "application/json"},
        {R"({"t":"req","id":"a","body":"aGk="})", "GET", "/", "hi", "phone", "application/json"},
        {R"({"t":"req","id":"a","body":"aGk"})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","id":"a","body":"a$k="})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","id":"a","body":"aGl="})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","id":"a","body":"aA=="})", "GET", "/", "h", "phone", "application/json"},
        {R"({"t":"req","id":"a","body":"a-k="})", "GET", "/", "", "phone", "application/json"},
        {R"({"t":"req","client":"watch","headers":{"content-type":"text/plain"}})", "GET", "/", "", "watch",
         "text/plain"},
        {R"({"t":"req","headers":"nope"})", "GET", "/", "", "phone", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const RelayRequest request = read_relay_request(json::parse(c.frame));
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.client, c.client);
        EXPECT_EQ(request.content_type, c.content_type);
        EXPECT_EQ(request.authorization, "");
    }
}

// The bridge parses frames without a depth limit. A deeply nested value among
// the headers was once copied whole, one call per level, and a frame of a few
// hundred kilobytes overflowed the stack and ended the program.
TEST(RelayFrames, DeeplyNestedHeadersAreReadWithoutCopying) {
    constexpr std::size_t depth = 200'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const json frame = json::parse(R"({"t":"req","id":"a","headers":{"x-deep":)" + deep +
                                   R"(,"authorization":"Bearer c"}})");
    const RelayRequest request = read_relay_request(frame);
    EXPECT_EQ(request.authorization, "Bearer c");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(read_relay_request(json::parse(R"({"t":"req","headers":)" + deep + "}")).authorization, "");
}

// What the start of a message too big to read whole tells of its request.
TEST(RelayFrames, StartOfAMessageTooBigToRead) {
    struct Case {
        std::string start;
        std::optional<std::string> id;
        std::optional<std::string> kind;
    };
    const Case cases[] = {
        {R"({"id":"r1","t":"req","body":"QUFB)", "r1", "req"},
        {R"({"t":"req","method":"POST","path":"/v1/x","id":"r\u00e9","body":"QU)", "r\u00e9", "req"},
        {R"({"body":"QUFBQUFB)", std::nullopt, std::nullopt},
        // Only the frame's own keys count, not those of its headers.
        {R"({"headers":{"id":"inner","t":"x"},"t":"req","bo)", std::nullopt, "req"},
        {R"({"id":7,"t":"req","body":")", std::nullopt, "req"},
        {R"({"t":"cancel","id":"c1","pad":")", "c1", "cancel"},
        {R"({"id":"cut-off)", std::nullopt, std::nullopt},
        {"not json at all", std::nullopt, std::nullopt},
        {R"([{"id":"in-a-list"})", std::nullopt, std::nullopt},
        // A key given twice counts with its last value, as in the whole frame.
        {R"({"id":"r1","t":"req","id":7,"body":"QU)", std::nullopt, "req"},
        {R"({"t":"req","id":"r2","t":{"x":"cancel"},"body":"QU)", "r2", std::nullopt},
        {R"({"id":7,"t":"req","id":"r3","body":"QU)", "r3", "req"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const FrameStart seen = read_frame_start(c.start);
        EXPECT_EQ(seen.id, c.id);
        EXPECT_EQ(seen.kind, c.kind);
    }
}

TEST(RelayFrames, ContentTypeHandedBack) {
    using Head = http::LoopbackHead;
    EXPECT_EQ(relayed_content_type(Head{200, {}}), "application/json");
    EXPECT_EQ(relayed_content_type(Head{200, {{"Content-Type", "text/plain; charset=utf-8"}}}),
              "text/plain; charset=utf-8");
    EXPECT_EQ(relayed_content_type(Head{200, {{"content-type", ""}}}), "");
    EXPECT_EQ(relayed_content_type(Head{200, {{"Content-Type", "text/caf\xc3\xa9"}}}), "application/json");
}

class BridgeTest : public ::testing::Test {
protected:
    ~BridgeTest() override {
        if (m_state) m_state->bridge().next_generation();
        m_runtime.stop();
        // Tasks parked on the clock hold the state, which holds the clock.
        m_clock->drop_sleepers();
    }

    Settings settings_for(const std::string& url) {
        Settings settings;
        settings.bridge_url = url;
        settings.pc_id = "pc1abc";
        settings.pc_secret = "secret-1";
        return settings;
    }
    void start(Settings settings) {
        m_state = make_app_state(m_sink, m_dir.path() / "settings.json", nullptr, std::move(settings),
                                 test::temp_secrets(m_dir.path()), m_clock);
        restart_bridge(bridge_deps(m_state), m_runtime.executor());
    }
    std::string status() { return m_state->bridge().status(); }
    int tasks_running() { return m_state->bridge().tasks_running(); }
    std::vector<std::string> log_texts(const std::string& kind) {
        std::vector<std::string> out;
        for (const auto& entry : m_state->log().entries())
            if (entry.kind == kind) out.push_back(entry.text);
        return out;
    }
    // The window hears of each new status; log lines are events of their own
    // and may arrive a moment later, so they don't count here.
    std::size_t status_changes() {
        auto events = m_sink->events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "state-changed"; });
    }

    // Moves virtual time a second at a time until `done` holds, each step only
    // once `sleepers` waits are parked on the clock; gives the seconds taken.
    int seconds_until(const std::function<bool()>& done, std::size_t sleepers = 1, int limit = 4000) {
        for (int n = 0; n <= limit; ++n) {
            bool idle = false;
            for (int i = 0; i < 2500 && !idle; ++i) idle = done() || m_clock->wait_for_sleepers(sleepers, 2);
            if (!idle) return -1;
            if (done()) return n;
            m_clock->advance(1000);
        }
        return -1;
    }

    Runtime m_runtime{3};
    test::TempDir m_dir;
    std::shared_ptr<FakeClock> m_clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingEventSink> m_sink = std::make_shared<RecordingEventSink>();
    std::shared_ptr<AppState> m_state;
};

TEST_F(BridgeTest, ConnectsToItsAddressWithTheSecret) {
    FakeRelay relay;
    auto settings = settings_for(" " + relay.url() + "// ");
    settings.old_ids = {"old1", "old2"};
    start(settings);
    ASSERT_TRUE(relay.wait_for_accepted(1));
    ASSERT_TRUE(eventually([&] { return status() == "Connected" && !log_texts("info").empty(); }));
    const auto upgrade = relay.upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/desktop?id=pc1abc&also=old1,old2");
    EXPECT_EQ(upgrade.headers.at("x-orvel-secret"), "secret-1");
    EXPECT_EQ(log_texts("info"),
              std::vector<std::string>{"Connected to the Orvel bridge: your phone can reach this PC from anywhere"});
}

TEST_F(BridgeTest, RefusedConnectionsBackOffAndLogOnce) {
    // A port that is bound but never listens refuses every connection, and no
    // other test can take it while this one holds it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor held(io);
    held.open(boost::asio::ip::tcp::v4());
    held.bind({boost::asio::ip::address_v4::loopback(), 0});
    start(settings_for("ws://127.0.0.1:" + std::to_string(held.local_endpoint().port())));
    ASSERT_TRUE(eventually([&] { return status_changes() >= 1; }));
    EXPECT_EQ(status(), "Can't reach the bridge (Connection refused). Retrying…");
    for (int expected : {1, 2, 4, 8, 16, 30, 30}) {
        const std::size_t seen = status_changes();
        EXPECT_EQ(seconds_until([&] { return status_changes() > seen; }), expected);
    }
    EXPECT_EQ(log_texts("err"), std::vector<std::string>{"Bridge: Connection refused"});
}

TEST_F(BridgeTest, ABadSecretOrAddressIsAFailureOfItsOwn) {
    auto settings = settings_for("https:///nowhere");
    start(settings);
    ASSERT_TRUE(eventually([&] { return !log_texts("err").empty(); }));
    EXPECT_EQ(log_texts("err"), std::vector<std::string>{"Bridge: bad bridge address"});
    m_state->bridge().next_generation();

    FakeRelay relay;
    settings = settings_for(relay.url());
    settings.pc_secret = "line\r\nx-evil: 1";
    m_sink->clear();
    start(settings);
    ASSERT_TRUE(eventually([&] { return status() == "Can't reach the bridge (bad secret). Retrying…"; }));
    m_state->bridge().next_generation();

    // Too long for the upgrade request: a failure like any other, not an
    // exception that ends the task.
    settings.pc_secret = std::string(70'000, 's');
    m_sink->clear();
    start(settings);
    ASSERT_TRUE(eventually(
        [&] { return status() == "Can't reach the bridge (header x-orvel-secret is too long). Retrying…"; }));
    EXPECT_TRUE(relay.upgrades().empty());
}

TEST_F(BridgeTest, RefusedUpgradeMeansAnotherPcAndConnectingLaterKeepsTheBackOff) {
    FakeRelay relay(FakeRelay::Options{.refuse_status = 403});
    start(settings_for(relay.url()));
    ASSERT_TRUE(eventually([&] { return status() == "The bridge says another PC has this PC's id. Retrying…"; }));
    EXPECT_EQ(seconds_until([&] { return relay.upgrades().size() >= 2; }), 1);
    relay.set_refuse_status(0);
    EXPECT_EQ(seconds_until([&] { return status() == "Connected"; }), 2);
    ASSERT_TRUE(relay.wait_for_accepted(1));

    // Silent for more than 70 s: a failure, not logged again, and the wait
    // goes on from where the failures in a row left it.
    EXPECT_EQ(seconds_until([&] { return status().starts_with("Can't reach"); }), 71);
    EXPECT_EQ(status(), "Can't reach the bridge (no answer from the bridge). Retrying…");
    EXPECT_EQ(seconds_until([&] { return status() == "Connected"; }), 4);
    EXPECT_TRUE(relay.wait_for_accepted(2));
    EXPECT_EQ(log_texts("err"), std::vector<std::string>{"Bridge: this PC ID belongs to another PC"});
}

TEST_F(BridgeTest, PingsAreAnsweredAndCountAsTraffic) {
    FakeRelay relay;
    start(settings_for(relay.url()));
    ASSERT_TRUE(relay.wait_for_accepted(1));
    EXPECT_EQ(seconds_until([] { return false; }, 1, 60), -1);  // a minute of silence is fine
    relay.send_ping("are you there");
    ASSERT_TRUE(relay.wait_until([](FakeRelay& r) { return !r.pongs().empty(); }));
    EXPECT_EQ(relay.pongs().at(0), "are you there");
    EXPECT_EQ(seconds_until([&] { return status().starts_with("Can't reach"); }), 71);
}

TEST_F(BridgeTest, ACleanEndReconnectsAfterASecond) {
    FakeRelay relay;
    start(settings_for(relay.url()));
    ASSERT_TRUE(relay.wait_for_accepted(1));
    ASSERT_TRUE(eventually([&] { return m_clock->sleepers() == 1; }));  // the ticker
    relay.send_close();
    ASSERT_TRUE(eventually([&] { return !log_texts("info").empty() && log_texts("info").back() ==
                                                                           "Lost the bridge connection, reconnecting…"; }));
    EXPECT_EQ(status(), "Reconnecting…");
    EXPECT_EQ(seconds_until([&] { return status() == "Connected"; }, 2), 1);
    ASSERT_TRUE(relay.wait_for_accepted(2));
    EXPECT_TRUE(log_texts("err").empty());
}

TEST_F(BridgeTest, ReplacedWaitsLongerEachTime) {
    FakeRelay relay;
    start(settings_for(relay.url()));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(relay.wait_for_accepted(round + 1));
        ASSERT_TRUE(eventually([&] { return status() == "Connected" && m_clock->sleepers() == 1; }));
        relay.send_text(R"({"t":"replaced"})");
        // The replaced wait and the old connection's ticker.
        ASSERT_TRUE(eventually([&] { return m_clock->sleepers() == 2; }));
        EXPECT_EQ(status(), "Reconnecting…");
        const int expected = 300 << round;
        EXPECT_EQ(seconds_until([&] { return status() == "Connected"; }), expected);
    }
    const auto info = log_texts("info");
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         "Another copy of Orvel Desktop took over this PC, so this one stopped using the bridge"),
              3);
    EXPECT_TRUE(log_texts("err").empty());
}

TEST_F(BridgeTest, OffSetsTheStatusAndEnds) {
    auto settings = settings_for("https://relay.example");
    settings.use_bridge = false;
    start(settings);
    ASSERT_TRUE(eventually([&] { return status() == "Off" && tasks_running() == 0; }));

    settings = settings_for("   ");
    start(settings);
    ASSERT_TRUE(eventually([&] { return status() == "Off" && tasks_running() == 0; }));
}

// A placeholder host can never be looked up: the bridge is not set up, which
// is said once and calmly, with no attempt, no retry and no error line.
TEST_F(BridgeTest, APlaceholderAddressIsNotSetUpAndNeverTried) {
    for (const char* url : {"https://relay.orvel.invalid/bridge", " wss://RELAY.Orvel.Invalid./bridge/ "}) {
        start(settings_for(url));
        ASSERT_TRUE(eventually([&] { return status() == "Not set up" && tasks_running() == 0; })) << url;
    }
    EXPECT_EQ(log_texts("err"), std::vector<std::string>{});
    EXPECT_EQ(status_changes(), 2u);
}

TEST_F(BridgeTest, TwoQuickRestartsLeaveOneTask) {
    FakeRelay relay;
    start(settings_for(relay.url()));
    ASSERT_TRUE(relay.wait_for_accepted(1));
    restart_bridge(bridge_deps(m_state), m_runtime.executor());
    restart_bridge(bridge_deps(m_state), m_runtime.executor());
    // The newest task connects; the first one notices at its next tick. The
    // middle task may have started before the second restart and connected
    // too, so the count settles only once every older connection is gone and
    // the newest is up.
    ASSERT_TRUE(relay.wait_for_accepted(2));
    const auto settled = [&] {
        const std::size_t ended = relay.ended();
        return tasks_running() == 1 && ended >= 1 && relay.accepted() == ended + 1;
    };
    for (int i = 0; i < 5; ++i) {
        m_clock->advance(1000);
        if (eventually(settled)) break;
    }
    EXPECT_EQ(tasks_running(), 1);
    EXPECT_EQ(relay.accepted() - relay.ended(), 1u);
    EXPECT_TRUE(eventually([&] { return status() == "Connected"; }));
    EXPECT_TRUE(log_texts("err").empty());
}

// A task still connecting when the bridge is switched off may come up after
// the new task has set "Off"; it must leave that status and the log alone.
TEST_F(BridgeTest, AnOldTaskThatConnectsLateLeavesOffAlone) {
    FakeRelay relay(FakeRelay::Options{.upgrade_delay = 300ms});
    start(settings_for(relay.url()));
    ASSERT_TRUE(relay.wait_until([](FakeRelay& r) { return !r.upgrades().empty(); }));
    ASSERT_TRUE(m_state->settings().change([&](Settings& s) { s.use_bridge = false; }));
    restart_bridge(bridge_deps(m_state), m_runtime.executor());
    ASSERT_TRUE(eventually([&] { return status() == "Off"; }));
    ASSERT_TRUE(relay.wait_for_accepted(1));
    ASSERT_TRUE(relay.wait_for_ended(1));
    ASSERT_TRUE(eventually([&] { return tasks_running() == 0; }));
    EXPECT_EQ(status(), "Off");
    EXPECT_TRUE(log_texts("info").empty());
    EXPECT_TRUE(log_texts("err").empty());
}

// A relay that has gone silent is left without waiting for its close answer:
// our close frame goes out and the wind-down goes on at once.
TEST_F(BridgeTest, ASilentRelayIsLeftWithoutWaitingForItsAnswer) {
    FakeRelay relay(FakeRelay::Options{.silent = true});
    start(settings_for(relay.url()));
    ASSERT_TRUE(relay.wait_for_accepted(1));
    ASSERT_TRUE(eventually([&] { return status() == "Connected"; }));
    EXPECT_EQ(seconds_until([] { return false; }, 1, 69), -1);  // 70 s of silence are still fine
    ASSERT_TRUE(m_clock->wait_for_sleepers(1));
    EXPECT_EQ(status(), "Connected");
    const auto started = std::chrono::steady_clock::now();
    m_clock->advance(1000);
    ASSERT_TRUE(eventually([&] { return status().starts_with("Can't reach"); }));
    // The close limit is 5 s; winding down doesn't wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(status(), "Can't reach the bridge (no answer from the bridge). Retrying…");
    ASSERT_TRUE(relay.wait_until([](FakeRelay& r) { return r.raw().size() >= 6; }));
    const std::string raw = relay.raw();
    EXPECT_EQ(static_cast<unsigned char>(raw[raw.size() - 6]), 0x88);  // a close frame without a code
    EXPECT_EQ(static_cast<unsigned char>(raw[raw.size() - 5]), 0x80);
}

// While the relay takes nothing in, the writer is held up in a long answer. A
// ping must not stall the reading behind it (an answer from the reader would
// wait for the writer): the next request is still read and replayed, and the
// one pong leaves in turn, through the queue, once the relay reads again.
TEST_F(BridgeTest, APingWaitsItsTurnAndReadingGoesOnMeanwhile) {
    FakeRelay relay(FakeRelay::Options{.receive_buffer = 64 * 1024});
    constexpr std::size_t k_body = 8 * 1024 * 1024;  // far more than the socket buffers hold
    ScriptedServer local(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_body) + "\r\n\r\n" + std::string(k_body, 'z')},
        false);
    auto settings = settings_for(relay.url());
    settings.port = local.port();
    start(settings);
    ASSERT_TRUE(relay.wait_for_accepted(1));
    ASSERT_TRUE(eventually([&] { return status() == "Connected"; }));

    relay.pause_reading();
    relay.send_text(R"({"t":"req","id":"long"})");
    ASSERT_TRUE(local.wait_for_requests(1));
    // Time for the answer to fill the socket buffers. Should the ping come
    // sooner, everything below still holds; the test only shows less.
    std::this_thread::sleep_for(300ms);
    relay.send_ping("turn");
    relay.send_text(R"({"t":"req","id":"probe"})");
    // The probe comes while the long answer is stuck; a sanitized build on a
    // busy machine may take a while to get that far.
    EXPECT_TRUE(local.wait_for_requests(2, 60s));
    relay.resume_reading();

    const std::string long_end = R"({"id":"long","t":"end"})";
    const std::string probe_end = R"({"id":"probe","t":"end"})";
    ASSERT_TRUE(relay.wait_until(
        [&](FakeRelay& r) { return r.count_text(long_end) == 1 && r.count_text(probe_end) == 1; }, 60s));
    const auto traffic = relay.traffic();
    EXPECT_EQ(relay.pongs(), std::vector<std::string>{"turn"});
    const auto pong = std::find(traffic.begin(), traffic.end(), "pong:turn");
    const auto probe_head = std::find_if(traffic.begin(), traffic.end(), [](const std::string& t) {
        return t.find(R"("id":"probe","status")") != std::string::npos;
    });
    EXPECT_LT(pong, probe_head);  // the pong was queued before the probe was even replayed
    EXPECT_EQ(status(), "Connected");
}

// ---- Relayed requests, against a scripted local server -------------------

const std::string k_stream_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

class RelayedTest : public BridgeTest {
protected:
    void connect(std::uint16_t local_port) {
        auto settings = settings_for(m_relay.url());
        settings.port = local_port;
        start(settings);
        ASSERT_TRUE(m_relay.wait_for_accepted(1));
        ASSERT_TRUE(eventually([&] { return status() == "Connected"; }));
    }
    FakeRelay m_relay;
};

TEST_F(RelayedTest, AnswerTravelsBackAsHeadDataEnd) {
    ScriptedServer local({k_stream_head, "6\r\ndata: \r\n", "3\r\none\r\n3\r\ntwo\r\n", "0\r\n\r\n"});
    connect(local.port());
    m_relay.send_text(R"({"t":"req","id":"r1","method":"POST","path":"/v1/chat/completions","body":"e30=",)"
                      R"("headers":{"authorization":"Bearer code","x-orvel-device":"d1"}})");
    ASSERT_TRUE(m_relay.wait_for_texts(5));
    EXPECT_EQ(m_relay.texts(), (std::vector<std::string>{
                                   R"({"headers":{"content-type":"text/event-stream"},"id":"r1","status":200,"t":"head"})",
                                   R"({"chunk":"ZGF0YTog","id":"r1","t":"data"})",
                                   R"({"chunk":"b25l","id":"r1","t":"data"})",
                                   R"({"chunk":"dHdv","id":"r1","t":"data"})",
                                   R"({"id":"r1","t":"end"})",
                               }));
    const std::string request = local.requests().at(0);
    EXPECT_EQ(request.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << request;
    for (const char* line : {"\r\nauthorization: Bearer code\r\n", "\r\ncontent-type: application/json\r\n",
                             "\r\nx-orvel-bridge-client: phone\r\n", "\r\nx-orvel-device: d1\r\n",
                             "\r\nx-orvel-device-name: \r\n", "\r\nContent-Length: 2\r\n"})
        EXPECT_NE(request.find(line), std::string::npos) << line;
    EXPECT_EQ(request.substr(request.size() - 2), "{}");
}

TEST_F(RelayedTest, EveryReplayCarriesTheBridgeMarkAndTheDefaults) {
    ScriptedServer local({"HTTP/1.1 204 No Content\r\n\r\n"}, false);
    connect(local.port());
    m_relay.send_text(R"({"t":"req","id":"a"})");
    m_relay.send_text(R"({"t":"req","id":"b","method":"get","client":"watch","body":"aGk"})");
    m_relay.send_text(R"({"t":"req","id":"c","method":" ","path":"/v1/models?x=1"})");
    // A path that is only a query still asks for the root, as the address reads.
    m_relay.send_text(R"({"t":"req","id":"d","path":"?y=2"})");
    ASSERT_TRUE(local.wait_for_requests(4));
    auto requests = local.requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests[0].rfind("GET / HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /?y=2 HTTP/1.1\r\n", 0), 0u) << requests[1];
    EXPECT_EQ(requests[2].rfind("GET /v1/models?x=1 HTTP/1.1\r\n", 0), 0u) << requests[2];
    EXPECT_EQ(requests[3].rfind("get / HTTP/1.1\r\n", 0), 0u) << requests[3];
    for (const auto& request : requests) {
        EXPECT_NE(request.find("\r\nx-orvel-bridge-client: "), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nauthorization: \r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << request;
        EXPECT_EQ(request.find("Content-Length"), std::string::npos) << request;  // no body, unpadded one included
    }
    EXPECT_NE(requests[3].find("\r\nx-orvel-bridge-client: watch\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nx-orvel-bridge-client: phone\r\n"), std::string::npos);
}

TEST_F(RelayedTest, LoosePathsAreEncodedAndReplayed) {
    ScriptedServer local({"HTTP/1.1 204 No Content\r\n\r\n"}, false);
    connect(local.port());
    struct Case {
        std::string path;    // as the phone sent it, inside the JSON frame
        std::string target;  // the request line's target on our server
    } cases[] = {
        {"/files/my notes.txt", "/files/my%20notes.txt"},
        {"/files/caf\u00e9", "/files/caf%C3%A9"},
        {"/a\\\\b", "/a%5Cb"},
        {"/x|y^z{1}", "/x%7Cy%5Ez%7B1%7D"},
        {"/q\\\"`", "/q%22%60"},
        {"/100%", "/100%25"},
        {"/50%zz?a=%4", "/50%25zz?a=%254"},
        {"/kept%20as%2Fsent?x=1", "/kept%20as%2Fsent?x=1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        m_relay.send_text(R"({"t":"req","id":"p)" + std::to_string(n++) + R"(","path":")" + c.path + R"("})");
    }
    ASSERT_TRUE(local.wait_for_requests(std::size(cases)));
    ASSERT_TRUE(m_relay.wait_for_texts(2 * std::size(cases)));
    auto requests = local.requests();
    for (const auto& c : cases) {
        const std::string line = "GET " + c.target + " HTTP/1.1\r\n";
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                [&](const std::string& r) { return r.rfind(line, 0) == 0; }))
            << c.path;
    }
    for (int i = 0; i < n; ++i) {
        const std::string head = R"({"headers":{"content-type":"application/json"},"id":"p)" + std::to_string(i) +
                                 R"(","status":204,"t":"head"})";
        auto texts = m_relay.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), head), texts.end()) << cases[i].path;
    }
}

// Bodies up to the local server's own limit travel in one message, far over
// the websocket library's usual 16 MiB; a message over the relay limit ends
// only its own request, and the connection serves on.
TEST_F(RelayedTest, LargeRequestsAndOnesOverTheLimitLeaveTheConnectionUp) {
    ScriptedServer local({"HTTP/1.1 204 No Content\r\n\r\n"}, false);
    connect(local.port());
    // 17 MiB of "A"s in Base64 are 12.75 MiB of zero bytes.
    constexpr std::size_t k_large_base64 = 17 * 1024 * 1024;
    constexpr std::size_t k_large_body = k_large_base64 / 4 * 3;
    constexpr std::size_t k_over_limit = 90'527'064 + 1;
    std::string text = R"({"t":"req","id":"large","method":"POST","body":")" + std::string(k_large_base64, 'A') + R"("})";
    m_relay.send_text(std::move(text));
    // Generous: in a debug build on a busy machine these sizes take a while.
    ASSERT_TRUE(m_relay.wait_until([](FakeRelay& r) { return r.texts().size() >= 2; }, 120s));
    ASSERT_TRUE(local.wait_for_requests(1));
    EXPECT_NE(local.requests().at(0).find("\r\nContent-Length: " + std::to_string(k_large_body) + "\r\n"),
              std::string::npos);

    const std::string id_first = R"({"id":"too-big","t":"req","body":")";
    text = id_first + std::string(k_over_limit - id_first.size() - 2, 'A') + R"("})";
    m_relay.send_text(std::move(text));
    // Keys in sorted order put the body first: the id can't be read in time.
    const std::string body_first = R"({"body":")";
    text = body_first + std::string(k_over_limit - body_first.size(), 'A');
    m_relay.send_text(std::move(text));
    m_relay.send_text(R"({"t":"req","id":"small"})");
    ASSERT_TRUE(m_relay.wait_until([](FakeRelay& r) { return r.texts().size() >= 5; }, 120s));
    auto texts = m_relay.texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"headers":{"content-type":"application/json"},"id":"large","status":204,"t":"head"})",
                         R"({"headers":{"content-type":"application/json"},"id":"small","status":204,"t":"head"})",
                         R"({"id":"large","t":"end"})",
                         R"({"id":"small","t":"end"})",
                         R"x({"id":"too-big","message":"Orvel Desktop isn't answering: request too large for the bridge (more than 90527064 bytes)","t":"err"})x",
                     }));
    EXPECT_EQ(log_texts("err"),
              std::vector<std::string>{"Bridge: dropped a relayed request of more than 90527064 bytes; its id "
                                       "wasn't at the start of the message"});
    EXPECT_EQ(m_relay.accepted(), 1u);
    EXPECT_EQ(m_relay.ended(), 0u);
    EXPECT_EQ(status(), "Connected");
}

TEST_F(RelayedTest, CancelStopsAStreamWithoutAnEnd) {
    // The local server ends each connection after its script, and takes the
    // next one only then.
    ScriptedServer local({k_stream_head, "5\r\nfirst\r\n", "", "6\r\nsecond\r\n0\r\n\r\n"}, false);
    connect(local.port());
    m_relay.send_text(R"({"t":"req","id":"s1"})");
    ASSERT_TRUE(m_relay.wait_for_texts(2));
    m_relay.send_text(R"({"t":"cancel","id":"nobody"})");
    m_relay.send_text(R"({"t":"cancel","id":"s1"})");
    // The relay's own answer to a ping shows both cancels were read.
    m_relay.send_ping("p");
    ASSERT_TRUE(m_relay.wait_until([](FakeRelay& r) { return !r.pongs().empty(); }));
    local.proceed();
    // A second request is served only after the rest of the first answer was
    // sent, so once its first piece is back, anything the cancelled stream
    // still passed on would be here too.
    m_relay.send_text(R"({"t":"req","id":"s2"})");
    auto frames_of = [](FakeRelay& r, std::string_view id) {
        auto texts = r.texts();
        const std::string mark = "\"id\":\"" + std::string(id) + "\"";
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.find(mark) != std::string::npos; });
    };
    ASSERT_TRUE(m_relay.wait_until([&](FakeRelay& r) { return frames_of(r, "s2") == 2; }));
    EXPECT_EQ(frames_of(m_relay, "s1"), 2);
    EXPECT_EQ(status(), "Connected");
}

TEST_F(RelayedTest, NoLocalServerGivesOneErrFrame) {
    std::uint16_t closed_port = 0;
    {
        ScriptedServer gone({});
        closed_port = gone.port();
    }
    connect(closed_port);
    m_relay.send_text(R"({"t":"req","id":"r9"})");
    m_relay.send_text(R"({"t":"req","id":"r10","path":"@elsewhere.example/"})");
    m_relay.send_text(R"({"t":"req","id":"r11","headers":{"authorization":")" + std::string(70'000, 'a') +
                      R"("}})");
    ASSERT_TRUE(m_relay.wait_for_texts(3));
    auto texts = m_relay.texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"id":"r10","message":"Orvel Desktop isn't answering: @elsewhere.example/ is not a path on this PC","t":"err"})",
                         R"({"id":"r11","message":"Orvel Desktop isn't answering: header authorization is too long","t":"err"})",
                         R"({"id":"r9","message":"Orvel Desktop isn't answering: Connection refused","t":"err"})",
                     }));
}

TEST_F(RelayedTest, FramesThatAreNoRequestsAreIgnored) {
    ScriptedServer local({"HTTP/1.1 204 No Content\r\n\r\n"}, false);
    connect(local.port());
    for (const char* text : {"not json", "[1,2]", R"({"id":"x"})", R"({"t":"other"})", R"({"t":5})"})
        m_relay.send_text(text);
    // A request with bytes after a NUL is no frame: the JSON reader would stop
    // at the NUL and act on the object before it.
    m_relay.send_text(std::string(R"({"t":"req","id":"nul"})") + '\0' + R"({"junk)");
    m_relay.send_text(R"({"t":"req","id":"last"})");
    ASSERT_TRUE(m_relay.wait_for_texts(2));
    EXPECT_EQ(m_relay.texts().at(0), R"({"headers":{"content-type":"application/json"},"id":"last","status":204,"t":"head"})");
    EXPECT_EQ(local.requests().size(), 1u);
    EXPECT_EQ(status(), "Connected");
}

// ---- Relayed requests, against the real local server ---------------------

// The program's route table, plus a guarded route, a streamed answer and a
// route that says whether the caller counts as a program on this PC.
std::vector<http::Route> routes_with_probes(std::shared_ptr<AppState> state) {
    auto routes = testing::program_routes(state);
    routes.push_back({"GET", "/guarded", [](http::Request) -> Task<http::Reply> {
                          co_return http::text_response(200, "in");
                      }, {}, http::Access{http::Caller::phone, "Relay test"}});
    routes.push_back({"GET", "/who", [](http::Request request) -> Task<http::Reply> {
                          co_return http::text_response(200, http::is_local_caller(request) ? "local" : "relayed");
                      }});
    routes.push_back({"GET", "/events", [](http::Request) -> Task<http::Reply> {
                          http::Streamed streamed;
                          streamed.headers.set("content-type", "text/event-stream");
                          streamed.producer = [](std::shared_ptr<http::StreamSink> sink) -> Task<void> {
                              for (const char* event : {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"}) {
                                  const bool sent = co_await sink->write(event);
                                  if (!sent) co_return;
                              }
                          };
                          co_return streamed;
                      }});
    return routes;
}

class RelayedToServerTest : public BridgeTest {
protected:
    // A test's HTTP client keeps strands on the server's event loops: it goes first.
    ~RelayedToServerTest() override {
        if (m_state) m_state->client.reset();
    }
    // `client` is the one the served routes send out with (none by default).
    void connect(std::shared_ptr<http::Client> client = nullptr) {
        auto settings = settings_for(m_relay.url());
        settings.access_code = "orvel-abcd-efgh-jkmn";
        start(settings);
        m_state->client = std::move(client);
        m_served.emplace(testing::make_server_router(m_state, testing::with_program_access(m_state, routes_with_probes(m_state))));
        EXPECT_TRUE(m_state->settings().change([&](Settings& s) { s.port = m_served->port(); }));
        ASSERT_TRUE(m_relay.wait_for_accepted(1));
        ASSERT_TRUE(eventually([&] { return status() == "Connected"; }));
    }
    // The frames of one relayed request, once its "end" has come.
    std::vector<json> answer_of(const std::string& id) {
        std::vector<json> frames;
        m_relay.wait_until([&](FakeRelay& r) {
            frames.clear();
            for (const auto& text : r.texts()) {
                auto frame = json::parse(text);
                if (frame["id"] == id) frames.push_back(frame);
            }
            return !frames.empty() && (frames.back()["t"] == "end" || frames.back()["t"] == "err");
        });
        return frames;
    }
    static std::string body_of(const std::vector<json>& frames) {
        std::string body;
        for (const auto& frame : frames)
            if (frame["t"] == "data") body += base64_decode(frame["chunk"].get<std::string>()).value_or("?");
        return body;
    }

    FakeRelay m_relay;
    std::optional<testing::ServedRouter> m_served;
};

TEST_F(RelayedToServerTest, TheGreetingComesBackAsHeadDataEnd) {
    connect();
    m_relay.send_text(R"({"t":"req","id":"g1","method":"GET","path":"/"})");
    auto frames = answer_of("g1");
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front()["t"], "head");
    EXPECT_EQ(frames.front()["status"], 200);
    EXPECT_EQ(frames.back(), json({{"id", "g1"}, {"t", "end"}}));
    EXPECT_EQ(body_of(frames), std::string(k_greeting));
}

TEST_F(RelayedToServerTest, TheGuardAnswersRelayedCallersAsAnyOther) {
    connect();
    m_relay.send_text(R"({"t":"req","id":"no-code","path":"/guarded"})");
    auto refused = answer_of("no-code");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front()["status"], 401);
    EXPECT_EQ(refused.front()["headers"]["content-type"], "application/json");
    const auto error = json::parse(body_of(refused));
    EXPECT_EQ(error["error"]["type"], "orvel_desktop");

    m_relay.send_text(R"({"t":"req","id":"code","path":"/guarded",)"
                      R"("headers":{"authorization":"Bearer orvel-abcd-efgh-jkmn"}})");
    auto passed = answer_of("code");
    ASSERT_FALSE(passed.empty());
    EXPECT_EQ(passed.front()["status"], 200);
    EXPECT_EQ(body_of(passed), "in");

    // From loopback, but never a program on this PC.
    m_relay.send_text(R"({"t":"req","id":"who","path":"/who"})");
    EXPECT_EQ(body_of(answer_of("who")), "relayed");
}

// A phone through the relay asks a tool that redirects to the program's own
// agents-only endpoint: the redirect comes back as the tool's answer and the
// endpoint is never called from loopback on the phone's behalf.
TEST_F(RelayedToServerTest, AToolsRedirectToTheAgentsEndpointComesBackUnfollowed) {
    connect(test::loopback_client());
    test::FakeMediaTool tool;
    const std::string call =
        base64_encode(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_machines","arguments":{}}})");
    const std::string to = fmt::format("http://127.0.0.1:{}/v1/orvel/tools/mcp", m_served->port());
    for (int status : {302, 307, 308}) {
        const std::string id = fmt::format("m{}", status);
        m_relay.send_text(json{{"t", "req"},
                               {"id", id},
                               {"method", "POST"},
                               {"path", fmt::format("/v1/orvel/media/tool/{}/moved/{}?to={}", tool.port(), status, to)},
                               {"body", call},
                               {"headers",
                                {{"authorization", "Bearer orvel-abcd-efgh-jkmn"}, {"content-type", "application/json"}}}}
                              .dump());
        auto frames = answer_of(id);
        ASSERT_FALSE(frames.empty()) << status;
        EXPECT_EQ(frames.front()["status"], status);
        EXPECT_EQ(frames.back()["t"], "end") << status;
        EXPECT_EQ(body_of(frames), "tool says moved") << status;
    }
    EXPECT_EQ(tool.requests(), 3);
    // Asked directly through the relay, the endpoint refuses the phone.
    m_relay.send_text(json{{"t", "req"},
                           {"id", "direct"},
                           {"method", "POST"},
                           {"path", "/v1/orvel/tools/mcp"},
                           {"body", call},
                           {"headers", {{"authorization", "Bearer orvel-abcd-efgh-jkmn"}, {"host", "127.0.0.1"}}}}
                          .dump());
    auto refused = answer_of("direct");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front()["status"], 403);
    EXPECT_EQ(json::parse(body_of(refused))["error"]["message"], "Only for agents running on this PC.");
}

TEST_F(RelayedToServerTest, AStreamArrivesEventByEvent) {
    connect();
    m_relay.send_text(R"({"t":"req","id":"s1","path":"/events"})");
    auto frames = answer_of("s1");
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0]["headers"]["content-type"], "text/event-stream");
    EXPECT_EQ(base64_decode(frames[1]["chunk"].get<std::string>()), "data: {\"n\":1}\n\n");
    EXPECT_EQ(base64_decode(frames[2]["chunk"].get<std::string>()), "data: {\"n\":2}\n\n");
    EXPECT_EQ(base64_decode(frames[3]["chunk"].get<std::string>()), "data: [DONE]\n\n");
    EXPECT_EQ(frames[4]["t"], "end");
}

}  // namespace
}  // namespace orvel
