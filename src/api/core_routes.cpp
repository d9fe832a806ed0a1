/*
 * Appends rows to a route table the caller owns, each tying a method and path to who may call it
 * and the handler that answers. Handlers that work on stores get their dependencies bound by
 * with(); the rest are passed as they are.
 */
#include "api/core_routes.hpp"

#include "api/created.hpp"
#include "api/pair.hpp"
#include "api/server.hpp"
#include "api/stats.hpp"

namespace orvel {

void add_api_routes(RouteTable& table, const ApiDeps& deps) {
    using namespace routes;
    // Inserted at the end, so rows already in the table keep their order.
    table.insert(table.end(), {
        row("GET", "/", open, get_root),
        row("GET", "/v1", open, get_root),
        row("POST", "/v1/orvel/pair", pairing, with(deps, post_pair), http::k_json_body),
        row("GET", "/v1/orvel/devices", phone(labels::my_devices), with(deps, get_devices)),
        row("POST", "/v1/orvel/devices/forget", phone(labels::my_devices),
            with(deps, post_devices_forget), http::k_json_body),
        row("GET", "/v1/orvel/stats", phone(labels::stats), get_stats),
        row("GET", "/v1/orvel/created", phone(labels::pictures), get_created),
        row("GET", "/v1/orvel/created/file", phone(labels::pictures), with(deps, get_created_file), http::k_query),
    });
}

}  // namespace orvel
