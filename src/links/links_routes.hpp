#pragma once
// The routes of the links: files for the phone, the person's other PCs
// (machines, inbox, linking) and the Orvel Media apps.

#include "api/route_rows.hpp"
#include "links/deps.hpp"

namespace orvel {

void add_links_routes(RouteTable& table, const LinksDeps& deps);

}  // namespace orvel
