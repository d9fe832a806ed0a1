// The route tool: its number and text rules, and the lookups and the route
// asked of a fake geocoder and router.

#include <gtest/gtest.h>

#include "tools/deps.hpp"
#include "tools/driving_route.hpp"
#include "fakes/fake_maps.hpp"
#include "support/chatgpt_world.hpp"
#include "support/ports.hpp"

namespace orvel::tools {
namespace {

using nlohmann::json;

// These texts go into the map link and the router's path, so a value has to read back as the same
// number and must not use an exponent.
TEST(RouteRules, CoordinatesInTheirShortestForm) {
    // The shortest digits that still give the same double are wanted. 13.0 loses its fraction, 0.1
    // + 0.2 needs seventeen digits because it is not quite 0.3, and 1e21 is written out in full.
    const std::pair<double, std::string> cases[] = {
        {52.52, "52.52"}, {13.0, "13"}, {-0.1276, "-0.1276"}, {0.00001, "0.00001"}, {1e21, "1000000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(coordinate_text(value), text) << text;
}

TEST(RouteRules, LatLonTextsNeedNoLookup) {
    // Spaces around the whole text and around either number don't matter to the values. The name
    // is the typed text with its ends trimmed, so "52.5200" keeps its zeros there while lat
    // becomes 52.52.
    auto point = coordinate_place("  52.5200 , 13.40 ");
    ASSERT_TRUE(point);
    EXPECT_EQ(point->lat, 52.52);
    EXPECT_EQ(point->lon, 13.4);
    EXPECT_EQ(point->name, "52.5200 , 13.40");
    EXPECT_TRUE(coordinate_place("1,2,3") == std::nullopt);
    // A text that is no pair of numbers gives nullopt, which tells the tool to ask the geocoder.
    // Both halves must be there and be numbers to their end, so "13x" does not pass as 13.
    for (std::string text : {"Main Street 5, Springfield", "52.5", "52.5,", ",13", "52.5, 13x"})
        EXPECT_EQ(coordinate_place(text), std::nullopt) << text;
}

TEST(RouteRules, MinutesMilesAndMainRoads) {
    // Halves round away from zero: 90 / 60 is 1.5 and gives 2, 30 / 60 gives 1, and -1.5 gives -2.
    // Text and null count as 0, and a number too large for the type stops at its maximum instead
    // of overflowing.
    const std::pair<json, std::int64_t> minutes[] = {
        {90, 2}, {89, 1}, {29.9, 0}, {30, 1}, {-90, -2}, {"90", 0}, {json(), 0}, {1e300, INT64_MAX},
    };
    for (const auto& [seconds, expected] : minutes) EXPECT_EQ(route_minutes(seconds), expected) << seconds;

    // A road counts as main when its step is longer than 800, so 800 is out and 800.5 is in. Steps
    // with an empty name, a distance given as text, or no object at all are skipped. Repeats stay,
    // which is why A1 comes twice.
    json steps = json::array({{{"distance", 800}, {"name", "Short Rd"}},
                              {{"distance", 800.5}, {"name", "A1"}},
                              {{"distance", 5000}, {"name", ""}},
                              {{"distance", "9000"}, {"name", "Text Rd"}},
                              7,
                              {{"distance", 1200}, {"name", "A1"}},
                              {{"distance", 900}, {"name", "M25"}}});
    EXPECT_EQ(main_road_names(steps), (std::vector<std::string>{"A1", "A1", "M25"}));
    EXPECT_TRUE(main_road_names(json::object()).empty());

    Place from{51.5, -0.12, "London"};
    Place to{52.2, 0.1, "Cambridge"};
    // 4500 seconds are 75 minutes and 1609.344 metres are one mile. The second leg has a long road
    // too, but its name is missing from the text because the roads come from the first leg.
    json route = {{"duration", 4500}, {"distance", 1609.344},
                  {"legs", {{{"steps", steps}}, {{"steps", {{{"distance", 5000}, {"name", "Second leg"}}}}}}}};
    EXPECT_EQ(route_text(route, from, to, "https://maps.example"),
              "75 min, 1.0 miles by car.\nFrom: London\nTo: Cambridge\nMain roads: A1 → A1 → M25\n"
              "Map: https://maps.example/maps/dir/?api=1&origin=51.5,-0.12&destination=52.2,0.1&travelmode=driving");
    // Missing or mistyped fields turn into zeros and "n/a", so a thin answer still gives a
    // readable text. The base "M" shows that the link is simply put after whatever address is
    // handed in.
    json bare = {{"duration", "long"}, {"legs", json::array()}};
    EXPECT_EQ(route_text(bare, from, to, "M"),
              "0 min, 0.0 miles by car.\nFrom: London\nTo: Cambridge\nMain roads: n/a\n"
              "Map: M/maps/dir/?api=1&origin=51.5,-0.12&destination=52.2,0.1&travelmode=driving");
}

class RouteTool : public ::testing::Test {
protected:
    // One fake serves as both geocoder and router, so its single request list also shows the order
    // of the calls.
    RouteTool() {
        auto& endpoints = world.ts.state->endpoints;
        endpoints.geocoder = maps.base();
        endpoints.router = maps.base();
        endpoints.web_map = "https://map.example";
        endpoints.maker_site = "https://orvel.example";
    }
    // The dependencies are taken from the state anew on each call, so a test can change an
    // endpoint first and have it used.
    ToolResult route(json arguments) {
        auto deps = tools_deps(world.ts.state);
        return world.run(driving_route(deps.client, deps.endpoints, std::move(arguments)));
    }

    // Declared before world and so destroyed after it: the fake outlives the state that holds its
    // address.
    test::FakeMaps maps;
    test::ChatgptWorld world;
};

TEST_F(RouteTool, LooksUpPlacesAndDescribesTheRoute) {
    // The apostrophe, the accent, the comma and the space each need escaping in the lookup's
    // query, which is checked below.
    maps.set_place("Zad's Café, Bonn", R"([{"lat":"50.7374","lon":"7.0982","display_name":"Café, Bonn, Germany"}])");
    maps.set_route(R"({"routes":[{"duration":1830,"distance":24140.16,"legs":[{"steps":[)"
                   R"({"distance":12000,"name":"B9"},{"distance":300,"name":"Side St"}]}]}]})");
    // 1830 seconds are 30.5 minutes and round up to 31; 24140.16 metres are 15 miles. The start is
    // given as coordinates, so it keeps its typed name, while the end takes the geocoder's display
    // name.
    EXPECT_EQ(route({{"from", " 50.94 , 6.96 "}, {"to", "Zad's Café, Bonn"}}),
              tool_success("31 min, 15.0 miles by car.\nFrom: 50.94 , 6.96\nTo: Café, Bonn, Germany\nMain roads: B9\n"
                           "Map: https://map.example/maps/dir/?api=1&origin=50.94,6.96&destination=50.7374,7.0982"
                           "&travelmode=driving"));
    auto seen = maps.requests();
    // One lookup and one route: the coordinates caused no lookup.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/search?format=json&limit=1&q=Zad%27s%20Caf%C3%A9%2C%20Bonn");
    // The router wants longitude before latitude, the reverse of the order in the map link.
    EXPECT_EQ(seen[1].target, "/route/v1/driving/6.96,50.94;7.0982,50.7374?overview=false&steps=true");
    for (const auto& s : seen) EXPECT_EQ(s.user_agent, "OrvelDesktop/1 (https://orvel.example)");
}

TEST_F(RouteTool, FailuresStopAtTheFirstStepThatFails) {
    // A blank or non-text place is refused before a lookup, even though "Bonn" on the other side
    // is usable.
    EXPECT_EQ(route({{"from", "Bonn"}, {"to", "  "}}), tool_failure("Give both from and to."));
    EXPECT_EQ(route({{"from", 5}, {"to", "Bonn"}}), tool_failure("Give both from and to."));
    EXPECT_TRUE(maps.requests().empty());

    // The fake knows no such place. The failure quotes the trimmed text, and the single request
    // shows that no route was asked for afterwards.
    EXPECT_EQ(route({{"from", " Nowhere Land "}, {"to", "1,2"}}),
              tool_failure("Couldn't find \"Nowhere Land\". Try a fuller address."));
    EXPECT_EQ(maps.requests().size(), 1u);

    // The latitude is a number here where the lookup is expected to carry text, so the answer is
    // refused as a whole.
    maps.set_place("Odd", R"([{"lat":52.1,"lon":"13"}])");
    EXPECT_EQ(route({{"from", "Odd"}, {"to", "1,2"}}), tool_failure("bad lookup"));

    // A readable answer with an empty route list means there is no way by car; a body that isn't
    // JSON is reported as unreadable instead.
    maps.set_route(R"({"code":"NoRoute","routes":[]})");
    EXPECT_EQ(route({{"from", "1,2"}, {"to", "3,4"}}), tool_failure("No driving route between those places."));
    maps.set_route("<html>");
    auto unreadable = route({{"from", "1,2"}, {"to", "3,4"}});
    EXPECT_TRUE(unreadable.text.starts_with("Couldn't read the route: ")) << unreadable.text;
}

TEST_F(RouteTool, AServiceThatCannotBeReachedIsNamed) {
    world.ts.state->endpoints.geocoder = test::refusing_url();
    auto result = route({{"from", "Bonn"}, {"to", "1,2"}});
    EXPECT_TRUE(result.failed);
    // The text after this prefix comes from the failed connection, so it is left open.
    EXPECT_TRUE(result.text.starts_with("Couldn't look up Bonn: ")) << result.text;
}

}  // namespace
}  // namespace orvel::tools
