/*
 * Builds the self-update's dependencies from the app state; the endpoints pointer aliases into it,
 * keeping the whole state alive.
 */
#include "update/deps.hpp"

#include "app/state.hpp"

namespace orvel {

UpdateDeps update_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<UpdateInstalls> installs) {
    return {state->client, std::shared_ptr<const Endpoints>(state, &state->endpoints), hold(state, state->log()),
            state->clock, std::move(installs)};
}

}  // namespace orvel
