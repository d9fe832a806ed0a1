#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_upstream.hpp"
#include "http/client.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "links/peers_scan.hpp"
#include "links/send.hpp"
#include "platform/adapters.hpp"
#include "support/link_stores.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using platform::AdapterAddress;

TEST(ScanCandidates, PrivateSlash24sOnceEachWithoutTheOwnAddress) {
    auto of = [](std::vector<AdapterAddress> adapters) { return scan_candidates(adapters); };
    // Nothing to scan: no private address of the scanned kinds.
    EXPECT_TRUE(of({{"eth0", "172.20.0.5"}, {"eth1", "8.8.8.8"}, {"lo", "127.0.0.1"}, {"w", "fe80::1", true},
                    {"x", "100.64.0.9"}, {"y", "192.169.1.1"}, {"z", "not an address"}})
                    .empty());
    for (const char* own : {"10.1.2.3", "172.16.9.9", "192.168.1.10"}) {
        auto list = of({{"eth0", own}});
        ASSERT_EQ(list.size(), 253u) << own;
        EXPECT_EQ(std::count(list.begin(), list.end(), std::string(own)), 0) << own;
    }
    auto two = of({{"a", "192.168.1.10"}, {"b", "192.168.1.20"}, {"c", "10.0.0.254"}});
    ASSERT_EQ(two.size(), 506u);
    EXPECT_EQ(two.front(), "192.168.1.1");
    EXPECT_EQ(std::count(two.begin(), two.end(), "192.168.1.20"), 1);  // this PC's second address is probed
    EXPECT_EQ(std::count(two.begin(), two.end(), "192.168.1.10"), 0);
    EXPECT_EQ(two[253], "10.0.0.1");
    EXPECT_EQ(two.back(), "10.0.0.253");

    for (const char* bad : {"1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1..2.3", "1.2.3.4 ", "", "1.2.3.-4"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    EXPECT_EQ(parse_ipv4("0.10.255.9"), (std::array<std::uint8_t, 4>{0, 10, 255, 9}));
}

// Candidates mapped onto loopback ports: a mapped one is really probed on
// 127.0.0.1 and answers from there; every other one answers nothing at once,
// so no packet ever leaves the machine.
class LoopbackProber final : public ScanProber {
public:
    LoopbackProber(std::vector<AdapterAddress> adapters, std::map<std::string, std::uint16_t> map)
        : m_adapters(std::move(adapters)), m_map(std::move(map)) {}

    Result<std::vector<AdapterAddress>> adapters() override {
        if (m_adapters.empty()) return fail("no adapters");
        return m_adapters;
    }
    Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t port,
                                        std::chrono::milliseconds limit) override {
        probed_port = port;
        ++probes;
        auto found = m_map.find(candidate);
        if (found == m_map.end()) co_return std::nullopt;
        const bool connected = co_await tcp_connects("127.0.0.1", found->second, limit);
        if (!connected) co_return std::nullopt;
        co_return ProbeHit{"127.0.0.1", found->second};
    }

    std::atomic<int> probes{0};
    std::atomic<std::uint16_t> probed_port{0};

private:
    std::vector<AdapterAddress> m_adapters;
    std::map<std::string, std::uint16_t> m_map;
};

// A greeting server answering `body`.
std::unique_ptr<test::FakeUpstream> greeting(std::string body) {
    return std::make_unique<test::FakeUpstream>([body](httplib::Server& server) {
        server.Get("/v1/orvel/peer/hello", [body](const httplib::Request&, httplib::Response& r) {
            r.set_content(body, "application/json");
        });
    });
}

class PeersScanTest : public ::testing::Test {
protected:
    // As many threads as the program runs; made first, so that it outlives
    // the client's connections, which hold strands of its context.
    Runtime runtime{4};

    PeersScanTest() {
        t.state->client = http::build_http_client();
        EXPECT_TRUE(t.state->settings().change([](Settings& s) {
            s.pc_id = "mypc01";
            s.port = 8787;
        }));
    }
    std::vector<ScanResult> scan(std::shared_ptr<ScanProber> prober) {
        return test::run_task(runtime, peers_scan(links_deps(t.state, {links, machines}), std::move(prober)));
    }

    test::TestState t;
    std::shared_ptr<LinkState> links = std::make_shared<LinkState>();
    std::shared_ptr<MachinesStore> machines = test::machines_store(*t.state);
};

TEST_F(PeersScanTest, FindsPcsByTheirGreetingAndLeavesOutItselfAndKnownOnes) {
    auto plain = greeting(R"({"name":"Office\nPC","orvel_desktop":true,"pc":"office1","port":9000})");
    auto text_port = greeting(R"({"name":"Den","pc":"den001","port":"8787"})");
    auto negative_port = greeting(R"({"name":"Attic","pc":"attic1","port":-1})");
    auto itself = greeting(R"({"name":"Me","pc":"mypc01","port":8787})");
    auto no_name = greeting(R"({"pc":"x00001","port":8787})");
    auto not_json = greeting("Orvel Desktop");
    auto known = greeting(R"({"name":"Known","pc":"known1"})");
    auto asked = greeting(R"({"name":"Asked","pc":"asked1"})");
    // A greeting past 64 KiB is cut off and its PC left out.
    auto huge = greeting(R"({"name":"Huge","pc":"huge01","pad":")" + std::string(k_peer_answer_limit, 'x') + R"("})");
    auto port = [](const auto& server) { return static_cast<std::uint16_t>(server->port()); };
    // A closed loopback port: the probe fails, nothing is greeted.
    std::uint16_t closed = 0;
    {
        auto gone = greeting("{}");
        closed = port(gone);
    }
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Known", fmt::format("127.0.0.1:{}", port(known)), "c"));
    ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), "Office by id", "office1", "c"));  // known only through the relay
    links->mark_asked("asked1");

    auto prober = std::make_shared<LoopbackProber>(
        std::vector<AdapterAddress>{{"eth0", "192.168.7.10"}, {"eth0", "fe80::2", true}, {"eth1", "10.9.9.9"}},
        std::map<std::string, std::uint16_t>{{"192.168.7.1", port(plain)},
                                             {"192.168.7.2", port(text_port)},
                                             {"192.168.7.3", port(negative_port)},
                                             {"192.168.7.4", port(itself)},
                                             {"192.168.7.5", port(no_name)},
                                             {"192.168.7.6", port(not_json)},
                                             {"192.168.7.7", port(known)},
                                             {"192.168.7.8", port(huge)},
                                             {"10.9.9.1", port(asked)},
                                             {"10.9.9.2", closed}});
    auto found = scan(prober);
    EXPECT_EQ(prober->probes, 506);
    EXPECT_EQ(prober->probed_port, 8787);
    std::sort(found.begin(), found.end(), [](const ScanResult& x, const ScanResult& y) { return x.pc < y.pc; });
    EXPECT_EQ(found, (std::vector<ScanResult>{
                         {"asked1", "Asked", fmt::format("127.0.0.1:{}", port(asked)), true},
                         {"attic1", "Attic", fmt::format("127.0.0.1:{}", port(negative_port)), false},
                         {"den001", "Den", fmt::format("127.0.0.1:{}", port(text_port)), false},
                         {"office1", "OfficePC", "127.0.0.1:9000", false},
                     }));
    EXPECT_EQ(scan_result_json(found[0]).dump(),
              fmt::format(R"({{"pc":"asked1","name":"Asked","reach":"127.0.0.1:{}","waiting":true}})", port(asked)));

    // Adapters that can't be listed scan nothing.
    auto blind = std::make_shared<LoopbackProber>(std::vector<AdapterAddress>{}, std::map<std::string, std::uint16_t>{});
    EXPECT_TRUE(scan(blind).empty());
    EXPECT_EQ(blind->probes, 0);
}

// Counts the probes in flight; each one takes a few real milliseconds.
class CountingProber final : public ScanProber {
public:
    Result<std::vector<AdapterAddress>> adapters() override { return std::vector<AdapterAddress>{}; }
    Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t port, std::chrono::milliseconds) override {
        int now = ++m_in_flight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The first 256 wait until all of them are in flight (a machine under
        // load may otherwise finish early ones before the last has started);
        // a limit below 256 shows as `most` after the deadline.
        auto executor = co_await asio::this_coro::executor;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (++m_started <= 256) {
            while (m_in_flight.load() < 256 && std::chrono::steady_clock::now() < deadline) {
                asio::steady_timer tick(executor, std::chrono::milliseconds(1));
                co_await tick.async_wait(asio::use_awaitable);
            }
        }
        asio::steady_timer pause(executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        --m_in_flight;
        co_return ProbeHit{candidate, port};
    }
    std::atomic<int> most{0};

private:
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_started{0};
};

TEST(ProbeCandidates, AtMost256InFlightAndEveryCandidateOnce) {
    Runtime runtime(4);
    std::vector<std::string> candidates;
    for (int i = 0; i < 600; ++i) candidates.push_back(std::to_string(i));
    auto prober = std::make_shared<CountingProber>();
    auto open = test::run_task(runtime, probe_candidates(prober, candidates, 1));
    EXPECT_EQ(prober->most, 256);
    ASSERT_EQ(open.size(), 600u);
    std::set<std::string> distinct;
    for (const auto& hit : open) distinct.insert(hit.address);
    EXPECT_EQ(distinct.size(), 600u);
    EXPECT_TRUE(test::run_task(runtime, probe_candidates(prober, {}, 1)).empty());
}

TEST(TcpConnects, OpenAndClosedLoopbackPorts) {
    Runtime runtime(1);
    auto open = greeting("{}");
    std::uint16_t port = static_cast<std::uint16_t>(open->port());
    EXPECT_TRUE(test::run_task(runtime, tcp_connects("127.0.0.1", port, k_probe_limit)));
    open.reset();
    EXPECT_FALSE(test::run_task(runtime, tcp_connects("127.0.0.1", port, k_probe_limit)));
    EXPECT_FALSE(test::run_task(runtime, tcp_connects("localhost", port, k_probe_limit)));
}

// A private /24 where nothing answers, in the ways a real one fails to: a
// probe that waits out its whole limit (a packet that goes nowhere), one that
// ends at once without a wait, and one whose connection is refused. `order`
// gives the kinds in the order the candidates meet them, in equal runs.
class SilentNetworkProber final : public ScanProber {
public:
    enum class Kind { waits_out_limit, ends_at_once, refused };

    SilentNetworkProber(std::vector<Kind> order, std::uint16_t closed_port)
        : m_order(std::move(order)), m_closed_port(closed_port) {}

    Result<std::vector<AdapterAddress>> adapters() override { return std::vector<AdapterAddress>{{"v0", "10.77.0.1"}}; }
    Task<std::optional<ProbeHit>> probe(std::string candidate, std::uint16_t, std::chrono::milliseconds limit) override {
        ++probes;
        auto last = parse_ipv4(candidate).value()[3];
        switch (m_order[(last - 1u) * m_order.size() / 254u]) {
            case Kind::waits_out_limit: {
                asio::steady_timer limit_passes(co_await asio::this_coro::executor, limit);
                co_await limit_passes.async_wait(asio::as_tuple(asio::use_awaitable));
                break;
            }
            case Kind::ends_at_once:
                break;
            case Kind::refused:
                const bool connected = co_await tcp_connects("127.0.0.1", m_closed_port, limit);
                if (connected) co_return ProbeHit{candidate, 1};
                break;
        }
        co_return std::nullopt;
    }

    std::atomic<int> probes{0};

private:
    std::vector<Kind> m_order;
    std::uint16_t m_closed_port;
};

TEST_F(PeersScanTest, ASlash24WhereNothingAnswersEndsEmptyWithinTheLimit) {
    std::uint16_t closed = 0;
    {
        auto gone = greeting("{}");
        closed = static_cast<std::uint16_t>(gone->port());
    }
    using Kind = SilentNetworkProber::Kind;
    std::vector<Kind> kinds{Kind::waits_out_limit, Kind::ends_at_once, Kind::refused};
    std::vector<std::vector<Kind>> orders;
    do orders.push_back(kinds);
    while (std::next_permutation(kinds.begin(), kinds.end()));
    // The kinds interleaved, one candidate each in turn.
    std::vector<Kind> interleaved;
    for (int i = 0; i < 84; ++i) interleaved.insert(interleaved.end(), kinds.begin(), kinds.end());
    orders.push_back(interleaved);
    for (const auto& order : orders) {
        auto prober = std::make_shared<SilentNetworkProber>(order, closed);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(scan(prober).empty());
        // All 253 are in flight at once: one limit, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8 * k_probe_limit);
        EXPECT_EQ(prober->probes, 253);
    }
}

// The scan on a real private /24, whose packets go nowhere: only where the
// test was started in a network namespace of its own with this address on a
// veth end whose peer no one holds (the CTest test links.scan_in_namespace
// makes one), never on the machine's own networks.
class ScanInANamespace : public PeersScanTest {};

TEST_F(ScanInANamespace, ThreeScansOfARealSilentSlash24EndEmptyAndLinkedPcsShowOffline) {
    const char* own = std::getenv("ORVEL_TEST_SCAN_NAMESPACE_ADDRESS");
    if (!own) GTEST_SKIP() << "started outside a network namespace made for it";
    auto adapters = platform::adapter_addresses();
    ASSERT_TRUE(adapters);
    ASSERT_TRUE(std::any_of(adapters->begin(), adapters->end(), [&](const AdapterAddress& a) { return a.address == own; }))
        << own << " is not on an adapter here";
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(scan(system_scan_prober()).empty()) << round;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8 * k_probe_limit) << round;
    }
    // The linked PCs' greetings go unanswered there too, each within its own limit.
    auto ip = parse_ipv4(own).value();
    for (unsigned step : {1u, 2u}) {
        // Two neighbours of this address on its /24.
        auto reach = fmt::format("{}.{}.{}.{}:8787", ip[0], ip[1], ip[2], (ip[3] - 1u + step) % 254u + 1u);
        ASSERT_TRUE(machines->add(*t.state->clock, t.state->log(), fmt::format("Far {}", step), reach, "c"));
    }
    auto listed = test::run_task(runtime, linked_pcs(links_deps(t.state, {links, machines})));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_FALSE(listed[0].online);
    EXPECT_FALSE(listed[1].online);
}

}  // namespace
}  // namespace orvel
