/*
 * Gathers what a command needs from the program's state into one bundle of shared pointers and
 * subsystem Deps. Stores that must be common to several users come from the services instead, so
 * both arguments have to belong to the same program.
 */
#include "commands/deps.hpp"

#include "app/state.hpp"
#include "commands/context.hpp"

namespace orvel {

CommandDeps command_deps(const std::shared_ptr<AppState>& state, const CommandServices& services) {
    CommandDeps deps;
    deps.settings = hold(state, state->settings());
    deps.log = hold(state, state->log());
    deps.clock = state->clock;
    deps.two_step = hold(state, state->two_step());
    deps.models = hold(state, state->models());
    deps.events = hold(state, state->events());
    deps.devices = hold(state, state->devices());
    deps.link_codes = hold(state, state->link_codes());
    deps.server = hold(state, state->server());
    deps.bridge = hold(state, state->bridge());
    deps.client = state->client;
    // Points at a member of the state while sharing ownership of the whole state, so the member
    // can't vanish while a command still holds it.
    deps.endpoints = std::shared_ptr<const Endpoints>(state, &state->endpoints);
    deps.desktop = std::shared_ptr<const platform::Desktop>(state, &state->desktop);
    deps.links = links_deps(state, {services.links, services.machines});
    deps.backends = backend_deps(state);
    deps.update = update_deps(state, services.update_installs);
    deps.drive = drive_deps(state, services.drive);
    deps.relay = bridge_deps(state);
    return deps;
}

}  // namespace orvel
