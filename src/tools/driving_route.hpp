#pragma once
// The `route` tool: the fastest driving route between two places, from a
// public geocoder (skipped for "lat,lon") and a public router, with a link
// to the route on a web map.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "tools/tool_result.hpp"

namespace orvel {
struct Endpoints;
namespace http { class Client; }
}  // namespace orvel

namespace orvel::tools {

// Each lookup and route request is given up after this long.
inline constexpr std::chrono::seconds k_route_request_limit{30};
// Steps longer than this many metres name the main roads.
inline constexpr double k_main_road_metres = 800;
inline constexpr double k_metres_per_mile = 1609.344;

struct Place {
    double lat = 0;
    double lon = 0;
    std::string name;
};

// The shortest decimal that reads back as `value`, never with an exponent.
std::string coordinate_text(double value);

// A place given as "lat,lon" (blanks allowed around either number).
std::optional<Place> coordinate_place(std::string_view text);

// The names of the steps longer than 800 m, in order, repeats kept.
std::vector<std::string> main_road_names(const nlohmann::json& steps);

// The whole minutes of `seconds` (halves away from zero; 0 when not a
// number; held at the ends of the 64-bit range).
std::int64_t route_minutes(const nlohmann::json& seconds);

// The five lines of the tool's answer for a router's route object.
std::string route_text(const nlohmann::json& route, const Place& from, const Place& to, const std::string& web_map);

// A place for an address, a place name or "lat,lon".
Task<Result<Place>> geocode_place(std::shared_ptr<http::Client> client, std::shared_ptr<const Endpoints> endpoints,
                                  std::string text);

// The `route` tool: {from, to}.
Task<ToolResult> driving_route(std::shared_ptr<http::Client> client, std::shared_ptr<const Endpoints> endpoints,
                               nlohmann::json arguments);

}  // namespace orvel::tools
