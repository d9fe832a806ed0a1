#pragma once
// Route tables of tests that serve some of the program's handlers: each
// route gets the access the program's own table gives its method and path,
// so those tests meet the same access check as the running program.

#include <memory>
#include <vector>

#include "support/program_routes.hpp"
#include "support/server_router.hpp"
#include "core/async.hpp"
#include "http/api.hpp"

namespace orvel::testing {

// Paths the program doesn't serve keep the access they name, or are open.
inline std::vector<http::Route> with_program_access(std::shared_ptr<AppState> state,
                                                    std::vector<http::Route> routes) {
    auto program = testing::program_routes(std::move(state));
    for (auto& route : routes) {
        if (route.access) continue;
        route.access = http::Access{http::Caller::anyone, "Test"};
        for (const auto& served : program)
            if (served.method == route.method && served.path == route.path) route.access = served.access;
    }
    return routes;
}

// `handler` answering `request` as the program serves the request's method and
// path: through the server's access check and its body checks. A request made
// for the handler alone, with its JSON in `json`, gets it as its body too.
inline Task<http::Reply> answer_as_served(std::shared_ptr<AppState> state, http::Request request,
                                          http::Handler handler) {
    http::Route route{request.method, request.path, std::move(handler)};
    for (const auto& served : testing::program_routes(state))
        if (served.method == route.method && served.path == route.path) {
            route.options = served.options;
            route.access = served.access;
        }
    if (route.options.body == http::BodyUse::json && request.body.empty() && !request.json.is_null()) {
        request.body = request.json.dump();
        request.headers.set("content-type", "application/json");
    }
    auto router = make_server_router(state, with_program_access(state, {std::move(route)}));
    co_return co_await router->handle(std::move(request));
}

}  // namespace orvel::testing
