/*
 * Fills the three bundles from one shared AppState; the server's bundle contains the guard's,
 * built by the same function. Members are set by position, so each list must follow the field
 * order of its struct.
 */
#include "api/deps.hpp"

#include "app/state.hpp"

namespace orvel {

GuardDeps guard_deps(const std::shared_ptr<AppState>& state) {
    return {hold(state, state->settings()), hold(state, state->devices()), hold(state, state->link_codes()),
            hold(state, state->log()), state->clock};
}

ServerDeps server_deps(const std::shared_ptr<AppState>& state) {
    return {guard_deps(state), hold(state, state->server()), state->own_connections};
}

ApiDeps api_deps(const std::shared_ptr<AppState>& state) {
    return {hold(state, state->settings()), hold(state, state->devices()), hold(state, state->two_step()),
            hold(state, state->log()),      hold(state, state->events()),  state->clock};
}

}  // namespace orvel
