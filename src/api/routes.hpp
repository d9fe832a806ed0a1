#pragma once
// The route table of the local API.

#include <memory>
#include <vector>

#include "http/api.hpp"

namespace orvel {

class AppState;

// Every path of the local API and its handler, in one list.
std::vector<http::Route> server_routes(std::shared_ptr<AppState> state);

}  // namespace orvel
