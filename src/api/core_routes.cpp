#include "api/core_routes.hpp"

#include "api/created.hpp"
#include "api/pair.hpp"
#include "api/server.hpp"
#include "api/stats.hpp"

namespace orvel {

void add_api_routes(RouteTable& table, std::shared_ptr<AppState> state) {
    using namespace routes;
    table.insert(table.end(), {
        row("GET", "/", open, get_root),
        row("GET", "/v1", open, get_root),
        row("POST", "/v1/orvel/pair", pairing, with(state, post_pair), http::k_json_body),
        row("GET", "/v1/orvel/devices", phone(labels::my_devices), with(state, get_devices)),
        row("POST", "/v1/orvel/devices/forget", phone(labels::my_devices),
            with(state, post_devices_forget), http::k_json_body),
        row("GET", "/v1/orvel/stats", phone(labels::stats), with(state, get_stats)),
        row("GET", "/v1/orvel/created", phone(labels::pictures), with(state, get_created)),
        row("GET", "/v1/orvel/created/file", phone(labels::pictures), with(state, get_created_file), http::k_query),
    });
}

}  // namespace orvel
