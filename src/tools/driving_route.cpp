/*
 * Turns two places into a driving route and formats it as text. Each place becomes coordinates,
 * either read straight from "lat,lon" or looked up with the geocoder; the router is then asked for
 * a route between them, and route_text lays out the first one with a map link. The requests run
 * one after another and the first failure ends the call with its text. Nothing is kept between
 * calls.
 */
#include "tools/driving_route.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/encoding.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"
#include "http/api.hpp"
#include "http/client.hpp"
#include "app/endpoints.hpp"

namespace orvel::tools {

namespace {

using nlohmann::json;

// The whole text must be one number: "12abc" and "" give nothing. from_chars ignores the locale,
// so "." is always the decimal point, and it doesn't skip blanks, so callers trim first where
// blanks may occur.
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A GET to a public service, with the user agent their rules ask for.
http::ClientRequest public_get(const Endpoints& endpoints, std::string url) {
    http::ClientRequest request;
    request.url = std::move(url);
    request.headers.add("user-agent", fmt::format("OrvelDesktop/1 ({})", endpoints.maker_site));
    request.timeout = k_route_request_limit;
    request.https_only = !endpoints.allow_loopback_http;
    return request;
}

// The first element of `value` when it is a non-empty array.
const json* first_of(const json* value) {
    // Null is accepted, so the result of json_member can be passed straight in. The pointer
    // returned points into `value` and is good only as long as that JSON lives.
    if (!value || !value->is_array() || value->empty()) return nullptr;
    return &value->front();
}

}  // namespace

std::string coordinate_text(double value) {
    // In fixed form the longest doubles, those near 1e308 or 1e-308, take fewer than 350
    // characters, so the buffer has room for every finite value.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

// Splits at the first comma, and both sides must be numbers. "51.5, -0.12" gives lat 51.5 and lon
// -0.12 and keeps the typed text as its name. "Paris, France" and "1,2,3" give nothing, and
// geocode_place then looks them up as addresses.
std::optional<Place> coordinate_place(std::string_view text) {
    std::string trimmed = trim(text);
    auto comma = trimmed.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto lat = parse_number(trim(std::string_view(trimmed).substr(0, comma)));
    auto lon = parse_number(trim(std::string_view(trimmed).substr(comma + 1)));
    if (!lat || !lon) return std::nullopt;
    return Place{*lat, *lon, trimmed};
}

// Steps without a usable distance or name are passed over. Steps of 1200 m on "A1", 300 m on "High
// St" and 900 m on "A1" give "A1", "A1"; one of exactly 800 m is left out.
std::vector<std::string> main_road_names(const json& steps) {
    std::vector<std::string> names;
    if (!steps.is_array()) return names;
    for (const auto& step : steps) {
        const json* distance = json_member(step, "distance");
        const json* name = json_member(step, "name");
        if (!distance || !distance->is_number() || distance->get<double>() <= k_main_road_metres) continue;
        if (!name || !name->is_string() || name->get<std::string>().empty()) continue;
        names.push_back(name->get<std::string>());
    }
    return names;
}

// 89 seconds is 1.48 minutes and gives 1; 90 seconds is 1.5 and gives 2.
std::int64_t route_minutes(const json& seconds) {
    if (!seconds.is_number()) return 0;
    double minutes = std::round(seconds.get<double>() / 60);
    // 2^63 is the first double past the 64-bit range.
    if (minutes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Casting a double outside the range is undefined, so both ends are tested before the cast.
    // The lower test is strict because -2^63 itself fits.
    if (minutes < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(minutes);
}

// Parts missing from the route don't fail the answer: distance and duration become 0 and the roads
// "n/a". With 16093.44 m and 1500 s the first line reads "25 min, 10.0 miles by car."
std::string route_text(const json& route, const Place& from, const Place& to, const std::string& web_map) {
    const json* distance = json_member(route, "distance");
    double miles = distance && distance->is_number() ? distance->get<double>() / k_metres_per_mile : 0;
    const json* duration = json_member(route, "duration");
    // The route is asked for between two points with no stops, so the first leg covers the whole
    // way.
    const json* leg = first_of(json_member(route, "legs"));
    const json* steps = leg ? json_member(*leg, "steps") : nullptr;
    auto roads = main_road_names(steps ? *steps : json());
    // The map link takes latitude first, the reverse of the router's order in driving_route. It
    // uses coordinates, not names, so nothing in it needs encoding.
    std::string map = fmt::format("{}/maps/dir/?api=1&origin={},{}&destination={},{}&travelmode=driving", web_map,
                                  coordinate_text(from.lat), coordinate_text(from.lon), coordinate_text(to.lat),
                                  coordinate_text(to.lon));
    return fmt::format("{} min, {:.1f} miles by car.\nFrom: {}\nTo: {}\nMain roads: {}\nMap: {}",
                       route_minutes(duration ? *duration : json()), miles, from.name, to.name,
                       roads.empty() ? std::string("n/a") : fmt::format("{}", fmt::join(roads, " → ")), map);
}

Task<Result<Place>> geocode_place(std::shared_ptr<http::Client> client, std::shared_ptr<const Endpoints> endpoints,
                                  std::string text) {
    std::string place = trim(text);
    // Coordinates skip the geocoder, and so can't fail on the network.
    if (auto point = coordinate_place(place)) co_return std::move(*point);
    // The place is free text, so it is percent-encoded to keep "&" or "#" from ending the query
    // value early.
    auto request = public_get(*endpoints, fmt::format("{}/search?format=json&limit=1&q={}", endpoints->geocoder,
                                                      percent_encode(place)));
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return fail(fmt::format("Couldn't look up {}: {}", place, answer.error()));
    auto found = http::parse_json_text(answer->body);
    if (!found) co_return fail(fmt::format("Couldn't read the lookup for {}: {}", place, found.error()));
    const json* first = first_of(&*found);
    // An empty list, and an answer that isn't a list, both count as not found.
    if (!first) co_return fail(fmt::format("Couldn't find \"{}\". Try a fuller address.", place));
    const json* lat = json_member(*first, "lat");
    const json* lon = json_member(*first, "lon");
    // Accepted only as JSON text, and the text must be a number in full; a bare JSON number is
    // refused.
    auto lat_value = lat && lat->is_string() ? parse_number(lat->get<std::string>()) : std::nullopt;
    auto lon_value = lon && lon->is_string() ? parse_number(lon->get<std::string>()) : std::nullopt;
    if (!lat_value || !lon_value) co_return fail("bad lookup");
    const json* name = json_member(*first, "display_name");
    // Without a display name the place is shown as the person typed it.
    co_return Place{*lat_value, *lon_value, name && name->is_string() ? name->get<std::string>() : place};
}

Task<ToolResult> driving_route(std::shared_ptr<http::Client> client, std::shared_ptr<const Endpoints> endpoints,
                               json arguments) {
    std::string from_text = trim(text_argument(arguments, "from"));
    std::string to_text = trim(text_argument(arguments, "to"));
    // Checked after trimming, so blanks alone count as missing and no request is made.
    if (from_text.empty() || to_text.empty()) co_return tool_failure("Give both from and to.");
    auto from = co_await geocode_place(client, endpoints, from_text);
    if (!from) co_return tool_failure(from.error());
    auto to = co_await geocode_place(client, endpoints, to_text);
    if (!to) co_return tool_failure(to.error());
    // The router wants longitude first: lat 51.5, lon -0.12 goes out as "-0.12,51.5". Swapping
    // them would route between other places. steps=true brings the steps that main_road_names
    // reads, and overview=false leaves out the route's shape, which isn't used.
    auto request = public_get(*endpoints, fmt::format("{}/route/v1/driving/{},{};{},{}?overview=false&steps=true",
                                                      endpoints->router, coordinate_text(from->lon),
                                                      coordinate_text(from->lat), coordinate_text(to->lon),
                                                      coordinate_text(to->lat)));
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return tool_failure(fmt::format("Couldn't get a route: {}", answer.error()));
    auto parsed = http::parse_json_text(answer->body);
    if (!parsed) co_return tool_failure(fmt::format("Couldn't read the route: {}", parsed.error()));
    const json* route = first_of(json_member(*parsed, "routes"));
    // A missing "routes" list and an empty one get the same answer.
    if (!route) co_return tool_failure("No driving route between those places.");
    co_return tool_success(route_text(*route, *from, *to, endpoints->web_map));
}

}  // namespace orvel::tools
