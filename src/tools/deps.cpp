/*
 * Gathers what the tool handlers share into one ToolsDeps, taking part of it from the application
 * state and the three stores from the caller.
 */
#include "tools/deps.hpp"

#include "app/state.hpp"

namespace orvel {

ToolsDeps tools_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<BrowserJobStore> jobs,
                     std::shared_ptr<MachinesStore> machines, std::shared_ptr<DriveStore> drive) {
    ToolsDeps deps;
    deps.log = hold(state, state->log());
    deps.clock = state->clock;
    deps.client = state->client;
    // Points at a member of state but shares ownership of the whole state, so the member stays
    // valid while deps holds it.
    deps.endpoints = std::shared_ptr<const Endpoints>(state, &state->endpoints);
    deps.models = hold(state, state->models());
    deps.chatgpt = chatgpt_account(backend_deps(state));
    // machines is copied here, so its move into deps has to come later.
    deps.links = std::make_shared<const LinksDeps>(links_deps(state, {.machines = machines}));
    deps.jobs = std::move(jobs);
    deps.machines = std::move(machines);
    deps.drive = std::move(drive);
    return deps;
}

}  // namespace orvel
