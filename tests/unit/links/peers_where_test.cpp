#include <algorithm>

#include <gtest/gtest.h>
#include <httplib.h>

#include "links/files_rules.hpp"
#include "links/peers_where.hpp"
#include "support/route_access.hpp"
#include "support/server_router.hpp"
#include "support/serving.hpp"
#include "support/test_state.hpp"

namespace orvel {
namespace {

using nlohmann::json;

TEST(Where, OnlyPrivateIpv4AddressesInTheAdaptersOrder) {
    std::vector<platform::AdapterAddress> adapters{
        {"wlan0", "192.168.0.7"}, {"eth0", "10.1.2.3"},      {"tun0", "100.64.0.9"}, {"lo", "127.0.0.1"},
        {"eth1", "172.31.0.2"},   {"eth2", "172.32.0.2"},    {"eth3", "172.15.0.2"}, {"eth4", "fe80::1", true},
        {"eth5", "192.169.0.1"},  {"eth6", "11.0.0.1"},
    };
    EXPECT_EQ(lan_addresses(adapters, 9000), (std::vector<std::string>{"http://192.168.0.7:9000/v1", "http://10.1.2.3:9000/v1",
                                                                       "http://172.31.0.2:9000/v1"}));
}

TEST(Where, TheRouteIsGuardedAndNamesThePcId) {
    test::TestState t;
    EXPECT_TRUE(t.state->settings().change([](Settings& s) {
        s.access_code = "orvel-abcd-efgh-jkmn";
        s.pc_id = "mypc01";
    }));
    std::vector<http::Route> routes{{"GET", "/v1/orvel/where", [d = links_deps(t.state)](http::Request r) { return get_where(d, std::move(r)); }}};
    testing::ServedRouter served(testing::make_server_router(t.state, testing::with_program_access(t.state, std::move(routes))));
    httplib::Client client("127.0.0.1", served.port());
    EXPECT_EQ(client.Get("/v1/orvel/where")->status, 401);
    auto r = client.Get("/v1/orvel/where", {{"Authorization", "Bearer orvel-abcd-efgh-jkmn"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto body = json::parse(r->body);
    EXPECT_EQ(body["pc_id"], "mypc01");
    EXPECT_TRUE(body["addresses"].is_array());
    EXPECT_TRUE(r->body.starts_with(R"({"addresses":[)"));
}

TEST(FileListOrder, FoldersFirstThenNamesIgnoringCaseStably) {
    auto item = [](std::string name, json dir) {
        json out{{"name", std::move(name)}};
        if (!dir.is_null()) out["dir"] = std::move(dir);
        return out;
    };
    struct Case {
        std::vector<json> items;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {{item("b.txt", false), item("A", true), item("a.txt", false), item("c", true)}, {"A", "c", "a.txt", "b.txt"}},
        {{item("Zeta", false), item("alpha", false)}, {"alpha", "Zeta"}},
        {{item("Readme", false), item("README", false), item("readme", false)}, {"Readme", "README", "readme"}},
        {{item("README", false), item("Readme", false)}, {"README", "Readme"}},
        // No `dir`, or one that is no bool: a file.
        {{item("z", json()), item("y", "true"), item("x", true)}, {"x", "y", "z"}},
        // Full Unicode lower-casing, then bytes: Ä and ä are one, both after z.
        {{item("Ärger", false), item("zebra", false), item("äpfel", false), item("ÉTÉ", false), item("été", false)},
         {"zebra", "äpfel", "Ärger", "ÉTÉ", "été"}},
        {{item("ab", false), item("a", false), item("", false)}, {"", "a", "ab"}},
    };
    for (const auto& c : cases) {
        auto items = c.items;
        std::stable_sort(items.begin(), items.end(), compare_file_items);
        std::vector<std::string> names;
        for (const auto& i : items) names.push_back(i["name"]);
        EXPECT_EQ(names, c.order);
    }
    // A name that is no text counts as "".
    EXPECT_TRUE(compare_file_items(json{{"name", 5}}, json{{"name", "a"}}));
    EXPECT_FALSE(compare_file_items(json{{"name", "a"}}, json::object()));
}

}  // namespace
}  // namespace orvel
