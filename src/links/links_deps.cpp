/*
 * Builds, from the shared AppState, the bundles that the link, bridge and drive code take as their
 * dependencies, adding the stores a caller hands over by moving them in.
 */
#include "links/deps.hpp"

#include "app/state.hpp"
#include "links/bridge.hpp"
#include "links/drive_sign_in.hpp"
#include "links/drive_token.hpp"
#include "links/email.hpp"
#include "links/machines.hpp"
#include "links/peers.hpp"
#include "links/peers_scan.hpp"
#include "links/send.hpp"

namespace orvel {

LinksDeps links_deps(const std::shared_ptr<AppState>& state, LinkStores stores) {
    // Values are matched to fields by position, so their order has to follow LinksDeps. The
    // Endpoints pointer aims inside the AppState but shares ownership of the whole of it, so it
    // can't dangle while a holder is left.
    return {hold(state, state->log()),
            hold(state, state->settings()),
            state->clock,
            state->client,
            std::shared_ptr<const Endpoints>(state, &state->endpoints),
            hold(state, state->link_codes()),
            hold(state, state->events()),
            hold(state, state->settings_path),
            state->secrets,
            std::move(stores.links),
            std::move(stores.machines),
            std::move(stores.media_apps),
            std::move(stores.media_hello)};
}

BridgeDeps bridge_deps(const std::shared_ptr<AppState>& state) {
    return {hold(state, state->log()), hold(state, state->settings()), state->clock, hold(state, state->bridge()),
            state->own_connections};
}

DriveDeps drive_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<DriveStore> drive) {
    return {hold(state, state->log()), state->clock, state->client,
            std::shared_ptr<const Endpoints>(state, &state->endpoints), std::move(drive)};
}

}  // namespace orvel
