#pragma once
// The program's whole route table, with stores of its own: for tests that
// serve the local API as the program does (the guard, the relay, the chat).

#include <memory>
#include <vector>

#include "program/routes.hpp"

namespace orvel::testing {

inline std::vector<http::Route> program_routes(std::shared_ptr<AppState> state) {
    return server_routes(std::move(state));
}

}  // namespace orvel::testing
