#pragma once
// The routes of the links: files for the phone, the person's other PCs
// (machines, inbox, linking) and the Orvel Media apps.

#include <memory>

#include "api/route_rows.hpp"

namespace orvel {

class LinkState;
class MachinesStore;
class MediaApps;
struct MediaHelloSources;

// What the link routes work with besides the state.
struct LinksDeps {
    std::shared_ptr<AppState> state;
    // Link requests in both directions; they live as long as the program.
    std::shared_ptr<LinkState> links;
    // The media apps' followers; a restarted server shares them.
    std::shared_ptr<MediaApps> media_apps;
    // What the media hello reports about this PC.
    std::shared_ptr<const MediaHelloSources> media_hello;
    // The person's other PCs (machines.json).
    std::shared_ptr<MachinesStore> machines;
};

void add_links_routes(RouteTable& table, const LinksDeps& deps);

}  // namespace orvel
