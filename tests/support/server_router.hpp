#pragma once
// The program's router over `routes`, its access guard on the parts of a
// test's state: for tests that serve routes as the program's server does.

#include <memory>
#include <vector>

#include "http/api.hpp"
#include "api/deps.hpp"
#include "api/server.hpp"

namespace orvel::testing {

inline std::shared_ptr<const http::Router> make_server_router(const std::shared_ptr<AppState>& state,
                                                              std::vector<http::Route> routes) {
    return orvel::make_server_router(guard_deps(state), std::move(routes));
}

}  // namespace orvel::testing
