#pragma once
// The route table of the local API: every subsystem's routes, put together.

#include <memory>
#include <vector>

#include "http/api.hpp"
#include "program/program.hpp"

namespace orvel {

// Every path of the local API and its handler, working with `stores`.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state, const ProgramStores& stores);
// The same with stores of its own, for a test that serves only the API.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state);

}  // namespace orvel
