#include <algorithm>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakes/fake_upstream.hpp"
#include "app/link_codes.hpp"
#include "http/client.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "support/link_stores.hpp"
#include "support/route_access.hpp"
#include "support/run_task.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;

TEST(Hello, TheStrictReaderAndItsRefusals) {
    struct Case {
        std::string body;
        std::string refusal;  // empty: read
    };
    const Case cases[] = {
        {R"({"name":"A","code":"c","port":8787,"pc":"abc123"})", ""},
        {R"({"pc":"abc123","port":0,"code":"","name":"","extra":[1,{"x":1,"x":2}],"extra":2})", ""},
        {R"({"name":"A","code":"c","port":65535,"pc":"p"})", ""},
        {R"({"code":"c","port":8787,"pc":"p"})", "missing field `name`"},
        {R"({"name":"A","port":8787,"pc":"p"})", "missing field `code`"},
        {R"({"name":"A","code":"c","pc":"p"})", "missing field `port`"},
        {R"({"name":"A","code":"c","port":8787})", "missing field `pc`"},
        {R"({"name":"A","code":"c","port":8787,"pc":"p","pc":"q"})", "duplicate field `pc`"},
        {R"({"name":"A","name":"B","code":"c","port":8787,"pc":"p"})", "duplicate field `name`"},
        // A key of no interest given twice ahead of a field given twice hides nothing.
        {R"({"os":"x","os":"y","name":"A","code":"c","port":8787,"pc":"p","name":"B"})", "duplicate field `name`"},
        {R"({"extra":1,"code":"c","extra":2,"name":"A","port":1,"port":2,"pc":"p"})", "duplicate field `port`"},
        {R"({"name":1,"code":"c","port":8787,"pc":"p"})", "invalid type for `name`: expected a string"},
        {R"({"name":"A","code":null,"port":8787,"pc":"p"})", "invalid type for `code`: expected a string"},
        {R"({"name":"A","code":"c","port":8787,"pc":["p"]})", "invalid type for `pc`: expected a string"},
        {R"({"name":"A","code":"c","port":"8787","pc":"p"})",
         "invalid type for `port`: expected an integer from 0 to 65535"},
        {R"({"name":"A","code":"c","port":8787.0,"pc":"p"})",
         "invalid type for `port`: expected an integer from 0 to 65535"},
        {R"({"name":"A","code":"c","port":65536,"pc":"p"})",
         "invalid value for `port`: expected an integer from 0 to 65535"},
        {R"({"name":"A","code":"c","port":-1,"pc":"p"})",
         "invalid value for `port`: expected an integer from 0 to 65535"},
        {R"({"name":"A","code":"c","port":18446744073709551615,"pc":"p"})",
         "invalid value for `port`: expected an integer from 0 to 65535"},
        {R"(["A","c",8787,"p"])", "invalid type: expected an object with `name`, `code`, `port` and `pc`"},
    };
    for (const auto& c : cases) {
        auto hello = read_hello(c.body);
        if (c.refusal.empty()) {
            EXPECT_TRUE(hello) << c.body << ": " << hello.error();
        } else {
            ASSERT_FALSE(hello) << c.body;
            EXPECT_EQ(hello.error(), c.refusal) << c.body;
        }
    }
    EXPECT_EQ(*read_hello(R"({"name":"A","code":"c","port":8787,"pc":"abc123"})"), (Hello{"A", "c", 8787, "abc123"}));
}

TEST(LinkState, SlotsAreCountedPerAddressAndExpiredAndRepeatedAsksMakeRoom) {
    using Added = LinkState::Added;
    LinkState links;
    const std::int64_t t0 = 1'000'000;
    auto request = [](std::string pc, std::string from, std::int64_t at, std::string name = "n") {
        return LinkRequest{std::move(pc), std::move(name), "c", from + ":1", at, from};
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(links.add_request(request(fmt::format("pc{}", i), "10.0.0.1", t0 + i), t0 + i), Added::waiting);
    // A fourth from that address is refused; another address still gets in.
    EXPECT_EQ(links.add_request(request("pc3", "10.0.0.1", t0 + 10), t0 + 10), Added::too_many);
    EXPECT_EQ(links.add_request(request("pc3", "10.0.0.2", t0 + 10), t0 + 10), Added::waiting);
    // The same PC asking again from the same address replaces its request and
    // moves it to the end; from another address it changes nothing.
    EXPECT_EQ(links.add_request(request("pc0", "10.0.0.1", t0 + 20, "again"), t0 + 20), Added::waiting);
    EXPECT_EQ(links.add_request(request("pc0", "10.0.0.9", t0 + 21, "taker"), t0 + 21), Added::elsewhere);
    auto waiting = links.waiting(t0 + 21);
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(waiting.back(), request("pc0", "10.0.0.1", t0 + 20, "again"));
    EXPECT_EQ(waiting.front().pc, "pc1");
    // 299,999 ms old still waits; from 300,000 ms on it is gone.
    EXPECT_EQ(links.add_request(request("pc4", "10.0.0.1", t0 + 1 + 299'999), t0 + 1 + 299'999), Added::too_many);
    EXPECT_EQ(links.add_request(request("pc4", "10.0.0.1", t0 + 1 + 300'000), t0 + 1 + 300'000), Added::waiting);
    EXPECT_EQ(links.waiting(t0 + 1 + 300'000).front().pc, "pc2");
    EXPECT_EQ(links.waiting(t0 + 10'000'000).size(), 0u);

    // However many addresses ask, the list stays bounded: a full list makes
    // room by the oldest request of the busiest address, here the first.
    LinkState many;
    for (std::size_t i = 0; i < k_link_requests_waiting; ++i)
        EXPECT_EQ(many.add_request(request(fmt::format("p{}", i), fmt::format("10.1.{}.{}", i / 200, i % 200), 0), 0),
                  Added::waiting);
    EXPECT_EQ(many.add_request(request("last", "10.2.0.1", 0), 0), Added::waiting);
    auto full = many.waiting(0);
    ASSERT_EQ(full.size(), k_link_requests_waiting);
    EXPECT_EQ(full.front().pc, "p1");
    EXPECT_EQ(full.back().pc, "last");

    // Taking a request ignores its age; a second take finds nothing.
    LinkState old;
    old.add_request({"p", "n", "c", "r", 0}, 0);
    EXPECT_TRUE(old.take_request("p"));
    EXPECT_FALSE(old.take_request("p"));
    old.mark_asked("x");
    EXPECT_EQ(old.asked(), (std::set<std::string>{"x"}));
    EXPECT_TRUE(old.take_asked("x"));
    EXPECT_FALSE(old.take_asked("x"));
}

TEST(LinkState, JunkAsksFromManyAddressesDontKeepTheRealPcOut) {
    using Added = LinkState::Added;
    LinkState links;
    // A stranger fills every slot, three asks from each of its addresses.
    std::size_t junk = 0;
    for (int address = 1; junk < k_link_requests_waiting; ++address) {
        for (std::size_t i = 0; i < k_link_requests_per_address && junk < k_link_requests_waiting; ++i, ++junk) {
            const std::string from = fmt::format("10.9.0.{}", address);
            ASSERT_EQ(links.add_request({fmt::format("junk{}", junk), "junk", "c", from + ":1", 0, from}, 0),
                      Added::waiting);
        }
    }
    // The real PC, from an address of its own, gets in; the busiest address
    // gave up its oldest ask.
    ASSERT_EQ(links.add_request({"realpc1", "Office", "c", "10.0.0.5:8787", 1, "10.0.0.5"}, 1), Added::waiting);
    // More junk from fresh addresses takes the stranger's own asks, never
    // the real one's, while any address of the stranger holds more than it.
    for (int address = 100; address < 140; ++address) {
        const std::string from = fmt::format("10.9.1.{}", address);
        ASSERT_EQ(links.add_request({fmt::format("more{}", address), "junk", "c", from + ":1", 2, from}, 2),
                  Added::waiting);
    }
    auto waiting = links.waiting(2);
    EXPECT_EQ(waiting.size(), k_link_requests_waiting);
    EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](const LinkRequest& r) { return r.pc == "realpc1"; }), 1);
}

TEST(PeerNames, ControlCharactersGoAndLongNamesAreCut) {
    EXPECT_EQ(clean_peer_name("Office\r\nPC\x7f\u0085!"), "OfficePC!");
    EXPECT_EQ(clean_peer_name(std::string(60, 'x')), std::string(40, 'x'));
    EXPECT_EQ(clean_peer_name(std::string(39, 'x') + "ééé"), std::string(39, 'x') + "é");
    EXPECT_EQ(clean_peer_name(" \t "), "  ");

    test::TempDir dir;
    std::ofstream(dir.path() / "hostname") << "  desk-7\n";
    const auto hostname = (dir.path() / "hostname").string();
    const auto missing = (dir.path() / "none").string();
    EXPECT_EQ(pc_name("OFFICE-PC", hostname), "OFFICE-PC");
    EXPECT_EQ(pc_name(nullptr, hostname), "desk-7");
    EXPECT_EQ(pc_name(nullptr, missing), "This PC");
    EXPECT_EQ(pc_name("  ", hostname), "This PC");
    EXPECT_EQ(pc_name("\xff", hostname), "desk-7");
    EXPECT_EQ(pc_name("\xff", missing), "This PC");
}

TEST(PeerNames, AnotherPcsNameIsNeverTakenOver) {
    const std::vector<Machine> machines{
        {"Office", "192.168.1.5:8787", "link-office"},
        {"Office (2)", "192.168.1.6:8787", "link-office2"},
        // Added by the phone, by its PC id.
        {"Den", "pcden01", "orvel-den-code"},
        {"Attic", "192.168.1.9:8787", "link-attic"},
    };
    const std::vector<LinkCode> codes{
        {"pcoffice", "Office", "h1", true, 1},
        {"pcoffice2", "Office (2)", "h2", true, 1},
        // Asked and not yet welcomed: the name is no one's yet.
        {"pcattic", "Attic", "h3", false, 1},
    };
    struct Case {
        std::string name;
        std::string pc;
        std::string kept_as;
    };
    const std::vector<Case> cases{
        {"Laptop", "pcnew", "Laptop"},
        {" office ", "pcnew", "office (3)"},
        {"OFFICE", "pcoffice", "OFFICE"},
        {"office (2)", "pcoffice2", "office (2)"},
        {"office (2)", "pcnew", "office (2) (2)"},
        {"den", "pcden01", "den"},
        {"den", "pcnew", "den (2)"},
        {"Attic", "pcattic", "Attic (2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_for_linking_pc(c.name, c.pc, machines, codes), c.kept_as) << c.name << " " << c.pc;
}

// One PC: a state with a real HTTP client, its own link state and the three
// peer routes served on loopback; its port setting is the served port.
struct Pc {
    Pc(std::string id, std::string code, std::string name, std::shared_ptr<Clock> clock)
        : t(Settings{}, std::move(clock)), name(std::move(name)) {
        t.state->client = http::build_http_client();
        auto s = t.state;
        std::vector<http::Route> routes{
            {"GET", "/v1/orvel/peer/hello", [d = deps()](http::Request r) { return get_peer_hello(d, std::move(r)); }},
            {"POST", "/v1/orvel/peer/ask", [d = deps()](http::Request r) { return post_peer_ask(d, std::move(r)); },
             hello_body()},
            {"POST", "/v1/orvel/peer/welcome",
             [d = deps()](http::Request r) { return post_peer_welcome(d, std::move(r)); }, hello_body()},
        };
        served = std::make_unique<testing::ServedRouter>(testing::make_server_router(s, testing::with_program_access(s, std::move(routes))));
        EXPECT_TRUE(t.state->settings().change([&](Settings& settings) {
            settings.pc_id = id;
            settings.access_code = code;
            settings.port = served->port();
        }));
    }
    std::string reach() const { return fmt::format("127.0.0.1:{}", served->port()); }

    Result<void> link(const Pc& other) {
        test::ScopedEnv as("COMPUTERNAME", name.c_str());
        return test::run_task(runtime, peer_link(deps(), other.reach(), other.t.state->settings().snapshot().pc_id));
    }
    Result<void> answer(const std::string& pc, bool allow) {
        test::ScopedEnv as("COMPUTERNAME", name.c_str());
        return test::run_task(runtime, peer_answer(deps(), pc, allow));
    }

    LinksDeps deps() const { return links_deps(t.state, {links, machines}); }

    test::TestState t;
    std::string name;
    std::shared_ptr<LinkState> links = std::make_shared<LinkState>();
    std::shared_ptr<MachinesStore> machines = test::machines_store(*t.state);
    std::unique_ptr<testing::ServedRouter> served;
    Runtime runtime{2};
};

class LinkingTest : public ::testing::Test {
protected:
    std::pair<int, std::string> ask(Pc& to, const json& hello, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", to.served->port());
        auto r = client.Post("/v1/orvel/peer/ask", headers, hello.dump(), "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }
    // PC-B's welcome to `to`, as PC-B would send it but for the code it carries.
    std::pair<int, std::string> welcome(Pc& to, const std::string& bearer, const std::string& code = "c") {
        httplib::Client client("127.0.0.1", to.served->port());
        auto body = json{{"pc", "pcbbbb2"}, {"name", "PC-B"}, {"code", code}, {"port", 1}}.dump();
        auto r = client.Post("/v1/orvel/peer/welcome", {{"Authorization", "Bearer " + bearer}}, body, "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }
    static json hello(std::string pc, std::string name = "Asker") {
        return {{"pc", std::move(pc)}, {"name", std::move(name)}, {"code", "their-code"}, {"port", 9000}};
    }
    static std::string error(const std::string& message) {
        return json{{"error", {{"message", message}, {"type", "orvel_desktop"}}}}.dump();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Pc a{"pcaaaa1", "orvel-aaaa-aaaa-aaaa", "PC-A", clock};
    Pc b{"pcbbbb2", "orvel-bbbb-bbbb-bbbb", "PC-B", clock};
};

TEST_F(LinkingTest, AskAllowAndWelcomeLeaveEachPcHoldingACodeOfItsOwnForTheOther) {
    ASSERT_TRUE(a.link(b));
    EXPECT_EQ(a.links->asked(), (std::set<std::string>{"pcbbbb2"}));
    auto waiting = b.links->waiting(clock->now_ms());
    ASSERT_EQ(waiting.size(), 1u);
    const std::string a_code = waiting[0].code;  // what A made for B
    EXPECT_EQ(waiting[0], (LinkRequest{"pcaaaa1", "PC-A", a_code, a.reach(), clock->now_ms(), "127.0.0.1"}));
    // Not A's access code: a code of its own, that opens only B's welcome on A so far.
    ASSERT_TRUE(a.t.state->link_codes().holder(a_code));
    EXPECT_EQ(a.t.state->link_codes().holder(a_code)->pc, "pcbbbb2");
    EXPECT_FALSE(a.t.state->link_codes().holder(a_code)->linked);
    EXPECT_EQ(b.t.lines("info"), (std::vector<std::string>{
                                     "PC-A wants to link with this PC, to send files. Allow it on the Other PCs page. "
                                     "(It asked from 127.0.0.1, PC id pcaaaa1.)"}));

    ASSERT_TRUE(b.answer("pcaaaa1", true));
    auto b_knows = b.machines->read();
    auto a_knows = a.machines->read();
    ASSERT_EQ(b_knows.size(), 1u);
    ASSERT_EQ(a_knows.size(), 1u);
    EXPECT_EQ(b_knows[0], (Machine{"PC-A", a.reach(), a_code}));
    EXPECT_EQ(a_knows[0].name, "PC-B");
    EXPECT_EQ(a_knows[0].reach, b.reach());
    // Each holds the code the other made for it; A's is in force now.
    EXPECT_EQ(b.t.state->link_codes().holder(a_knows[0].code)->pc, "pcaaaa1");
    EXPECT_TRUE(b.t.state->link_codes().holder(a_knows[0].code)->linked);
    EXPECT_TRUE(a.t.state->link_codes().holder(a_code)->linked);
    for (const auto& code : {a_code, a_knows[0].code}) {
        EXPECT_NE(code.find("link-"), std::string::npos);
        EXPECT_NE(code, "orvel-aaaa-aaaa-aaaa");
        EXPECT_NE(code, "orvel-bbbb-bbbb-bbbb");
    }
    EXPECT_EQ(b.t.lines("info").back(), "Linked with PC-A.");
    EXPECT_EQ(a.t.lines("info"), (std::vector<std::string>{"Linked with PC-B: you can send each other files now."}));
    EXPECT_TRUE(a.links->asked().empty());
    EXPECT_TRUE(b.links->waiting(clock->now_ms()).empty());
    for (const auto& line : a.t.lines("info")) EXPECT_EQ(line.find("link-"), std::string::npos);
    for (const auto& line : b.t.lines("info")) EXPECT_EQ(line.find("link-"), std::string::npos);

    // A second answer finds nothing; the same welcome again is not asked for.
    EXPECT_EQ(b.answer("pcaaaa1", true).error(), "That request has gone.");
    EXPECT_EQ(welcome(a, a_code), (std::pair<int, std::string>{400, error("This PC didn't ask to link.")}));

    // Forgetting takes the code back: B can no longer present it here.
    ASSERT_TRUE(a.machines->forget(*a.t.state->clock, a.t.state->log(), a.t.state->link_codes(), "pc-b"));
    EXPECT_FALSE(a.t.state->link_codes().holder(a_code));
    EXPECT_TRUE(b.t.state->link_codes().holder(a_knows[0].code));
}

TEST_F(LinkingTest, DenyingSendsNothingAndOnlyTheAskedPcsCodeOpensTheWelcome) {
    ASSERT_TRUE(a.link(b));
    const std::string a_code = b.links->waiting(clock->now_ms()).at(0).code;
    ASSERT_TRUE(b.answer("pcaaaa1", false));
    EXPECT_TRUE(b.machines->read().empty());
    EXPECT_TRUE(a.machines->read().empty());
    EXPECT_EQ(a.links->asked(), (std::set<std::string>{"pcbbbb2"}));
    EXPECT_TRUE(a.t.lines("info").empty());

    // Neither a wrong code nor A's own access code opens it now.
    EXPECT_EQ(welcome(a, "wrong").first, 401);
    EXPECT_EQ(welcome(a, "orvel-aaaa-aaaa-aaaa").first, 401);
    EXPECT_EQ(a.links->asked(), (std::set<std::string>{"pcbbbb2"}));
    // The code A gave B, under another PC's name, is not B's welcome.
    httplib::Client client("127.0.0.1", a.served->port());
    auto other = json{{"pc", "pcother"}, {"name", "Other"}, {"code", "c"}, {"port", 1}}.dump();
    auto posed = client.Post("/v1/orvel/peer/welcome", {{"Authorization", "Bearer " + a_code}}, other, "application/json");
    ASSERT_TRUE(posed);
    EXPECT_EQ(posed->status, 400);
    EXPECT_EQ(a.links->asked(), (std::set<std::string>{"pcbbbb2"}));
    // A welcome without a code to store is refused, and the ask is used up.
    EXPECT_EQ(welcome(a, a_code, " "),
              (std::pair<int, std::string>{400, error("A machine needs a name, where to reach it, and its access code.")}));
    EXPECT_TRUE(a.links->asked().empty());
}

// Two other PCs of one name, by its welcome or by its ask: each keeps its
// entry and its code here, and the same PC linking again keeps its one entry.
TEST_F(LinkingTest, APcOfAnotherPcsNameIsKeptBesideIt) {
    Pc c{"pccccc3", "orvel-cccc-cccc-cccc", "pc-b", clock};
    Pc d{"pcdddd4", "orvel-dddd-dddd-dddd", "PC-B", clock};
    ASSERT_TRUE(a.link(b));
    ASSERT_TRUE(b.answer("pcaaaa1", true));
    // C welcomes A as "pc-b".
    ASSERT_TRUE(a.link(c));
    ASSERT_TRUE(c.answer("pcaaaa1", true));
    // D asks A as "PC-B", and the person allows it.
    ASSERT_TRUE(d.link(a));
    ASSERT_TRUE(a.answer("pcdddd4", true));
    // B asks again under its own name: that is B, whose entry it takes.
    ASSERT_TRUE(b.link(a));
    ASSERT_TRUE(a.answer("pcbbbb2", true));

    std::vector<std::pair<std::string, std::string>> known;
    for (const auto& m : a.machines->read()) known.emplace_back(m.name, m.reach);
    EXPECT_EQ(known, (std::vector<std::pair<std::string, std::string>>{
                         {"pc-b (2)", c.reach()}, {"PC-B (3)", d.reach()}, {"PC-B", b.reach()}}));
    std::map<std::string, std::string> holders;
    for (const auto& code : a.t.state->link_codes().read())
        if (code.linked) holders[code.name] = code.pc;
    EXPECT_EQ(holders, (std::map<std::string, std::string>{
                           {"PC-B", "pcbbbb2"}, {"pc-b (2)", "pccccc3"}, {"PC-B (3)", "pcdddd4"}}));
    auto info = a.t.lines("info");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Another PC is already called pc-b here: the PC pccccc3 is kept as pc-b (2)."),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Another PC is already called PC-B here: the PC pcdddd4 is kept as PC-B (3)."),
              info.end());
}

TEST_F(LinkingTest, AnAskUnderAWaitingPcsIdFromElsewhereTakesNothingOver) {
    ASSERT_TRUE(a.link(b));
    const auto before = b.links->waiting(clock->now_ms());
    // A stranger on another address repeats the ask under A's public id.
    http::Request stranger;
    stranger.method = "POST";
    stranger.path = "/v1/orvel/peer/ask";
    stranger.peer_address = "192.168.1.66";
    stranger.body = json{{"pc", "pcaaaa1"}, {"name", "PC-A"}, {"code", "stolen"}, {"port", 8787}}.dump();
    auto answer = std::get<http::Response>(test::run_task(b.runtime, post_peer_ask(b.deps(), stranger)));
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, error("A request to link from that PC is already waiting from another address."));
    EXPECT_EQ(b.links->waiting(clock->now_ms()), before);
    EXPECT_EQ(b.t.lines("err").back(),
              "Refused a link request as PC id pcaaaa1 from 192.168.1.66: a request of that PC from another address "
              "is waiting.");

    // Its junk asks fill only its own slots: the real PC still gets in.
    for (int i = 0; i < 4; ++i) {
        stranger.body = json{{"pc", fmt::format("junk{}", i)}, {"name", "J"}, {"code", "c"}, {"port", 1}}.dump();
        auto junk = std::get<http::Response>(test::run_task(b.runtime, post_peer_ask(b.deps(), stranger)));
        EXPECT_EQ(junk.status, i < 3 ? 200 : 429) << i;
    }
    ASSERT_TRUE(a.link(b));

    // The answer goes to where the person saw the ask come from: A.
    ASSERT_TRUE(b.answer("pcaaaa1", true));
    ASSERT_EQ(b.machines->read().size(), 1u);
    EXPECT_EQ(b.machines->read()[0].reach, a.reach());
    EXPECT_EQ(a.machines->names_text(), "PC-B");
}

TEST_F(LinkingTest, TheAskRouteRefusesStrangersAndKeepsThreeWaitingPerAddress) {
    const std::string not_a_pc = error("That isn't a PC to link with.");
    EXPECT_EQ(ask(b, hello("")), (std::pair<int, std::string>{400, not_a_pc}));
    EXPECT_EQ(ask(b, {{"pc", "x"}, {"name", "n"}, {"code", ""}, {"port", 1}}), (std::pair<int, std::string>{400, not_a_pc}));
    EXPECT_EQ(ask(b, hello("pcbbbb2")), (std::pair<int, std::string>{400, not_a_pc}));
    // Fields no PC sends are refused before anything is kept.
    EXPECT_EQ(ask(b, hello(std::string(k_peer_pc_bytes + 1, 'p'))), (std::pair<int, std::string>{400, not_a_pc}));
    json long_code = hello("pclong1");
    long_code["code"] = std::string(k_peer_code_bytes + 1, 'c');
    EXPECT_EQ(ask(b, long_code), (std::pair<int, std::string>{400, not_a_pc}));
    // Through the relay nobody may ask: the code would go to a stranger.
    EXPECT_EQ(ask(b, hello("relayed"), {{"x-orvel-bridge-client", "phone"}}), (std::pair<int, std::string>{400, not_a_pc}));
    EXPECT_TRUE(b.links->waiting(clock->now_ms()).empty());

    httplib::Client client("127.0.0.1", b.served->port());
    auto duplicate = client.Post("/v1/orvel/peer/ask", R"({"pc":"p","pc":"q","name":"n","code":"c","port":1})",
                                 "application/json");
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->status, 422);
    EXPECT_EQ(duplicate->body, "Failed to deserialize the JSON body into the target type: duplicate field `pc`");
    auto range = client.Post("/v1/orvel/peer/ask", R"({"pc":"p","name":"n","code":"c","port":70000})", "application/json");
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 422);
    EXPECT_EQ(range->body,
              "Failed to deserialize the JSON body into the target type: invalid value for `port`: expected an integer "
              "from 0 to 65535");

    for (std::size_t i = 0; i < k_link_requests_per_address; ++i)
        EXPECT_EQ(ask(b, hello(fmt::format("asker{}", i), "Line\nbreak " + std::string(60, 'x'))),
                  (std::pair<int, std::string>{200, R"({"waiting":true})"}));
    auto waiting = b.links->waiting(clock->now_ms());
    ASSERT_EQ(waiting.size(), k_link_requests_per_address);
    EXPECT_EQ(waiting[0].name, "Linebreak " + std::string(30, 'x'));
    EXPECT_EQ(waiting[0].reach, "127.0.0.1:9000");

    // The next from that address is refused, also for the asking command,
    // with the other PC's text; its code goes unused.
    EXPECT_EQ(a.link(b).error(), "Too many requests waiting on that PC.");
    EXPECT_EQ(b.t.lines("err").back(), "Too many requests waiting on that PC.");
    EXPECT_TRUE(a.links->asked().empty());
    EXPECT_TRUE(a.t.state->link_codes().read().empty());

    // 300,000 ms later the old requests have gone and it gets in.
    clock->advance(300'000);
    ASSERT_TRUE(a.link(b));
    waiting = b.links->waiting(clock->now_ms());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].pc, "pcaaaa1");
}

TEST_F(LinkingTest, FailuresOfTheCommandsAreTextsForThePerson) {
    auto gone_port = b.served->port();
    b.served.reset();
    EXPECT_EQ(test::run_task(a.runtime, peer_link(a.deps(), fmt::format("127.0.0.1:{}", gone_port), "x")).error(),
              "That PC didn't answer. Is Orvel Desktop open on it?");
    EXPECT_EQ(a.answer("nobody", true).error(), "That request has gone.");
    // A refusal that is no error answer of ours.
    test::FakeUpstream refusing([](httplib::Server& server) {
        server.Post("/v1/orvel/peer/ask", [](const httplib::Request&, httplib::Response& r) {
            r.status = 403;
            r.set_content(R"({"error":"no message here"})", "application/json");
        });
    });
    EXPECT_EQ(test::run_task(a.runtime, peer_link(a.deps(), fmt::format("127.0.0.1:{}", refusing.port()), "x"))
                  .error(),
              "That PC said no.");
    EXPECT_TRUE(a.links->asked().empty());

    // A request whose asker has gone away: this PC keeps the machine.
    a.links->add_request({"pcgone", "Gone PC", "their-code", fmt::format("127.0.0.1:{}", gone_port), clock->now_ms()},
                         clock->now_ms());
    EXPECT_EQ(a.answer("pcgone", true).error(),
              "You can send files to Gone PC, but it couldn't be told to link back. Ask it to link again.");
    EXPECT_EQ(a.machines->names_text(), "Gone PC");
    EXPECT_EQ(a.t.lines("info").back(), "Linked with Gone PC.");

    // A request with an empty name can't be stored: nothing is sent.
    a.links->add_request({"pcnameless", "", "c", "127.0.0.1:1", clock->now_ms()}, clock->now_ms());
    EXPECT_EQ(a.answer("pcnameless", true).error(), "A machine needs a name, where to reach it, and its access code.");
}

TEST_F(LinkingTest, TheGreetingNeedsNoCode) {
    httplib::Client client("127.0.0.1", b.served->port());
    test::ScopedEnv as("COMPUTERNAME", "PC-B");
    auto r = client.Get("/v1/orvel/peer/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, json({{"name", "PC-B"}, {"orvel_desktop", true}, {"pc", "pcbbbb2"}, {"port", b.served->port()}}).dump());
}

}  // namespace
}  // namespace orvel
