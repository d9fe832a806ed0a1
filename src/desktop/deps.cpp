/*
 * Gathers the state's services and the caller's stores into the one bundle that the desktop routes
 * copy.
 */
#include "desktop/deps.hpp"

#include "app/state.hpp"
#include "desktop/claude_code/replies.hpp"
#include "desktop/claude_desktop/window.hpp"

namespace orvel {

DesktopDeps desktop_deps(const std::shared_ptr<AppState>& state, std::shared_ptr<desktop::WindowHands> hands,
                         std::shared_ptr<SessionLaunches> cli_launches, std::shared_ptr<ApprovalList> approvals,
                         std::shared_ptr<desktop::ClaudeDesktopMemory> claude) {
    // The values follow the field order of DesktopDeps. The desktop is a member of the state, so
    // its pointer shares the state's ownership and keeps it alive.
    return {hold(state, state->settings()),
            hold(state, state->log()),
            state->clock,
            std::shared_ptr<const platform::Desktop>(state, &state->desktop),
            std::move(hands),
            std::move(cli_launches),
            std::move(approvals),
            std::move(claude)};
}

}  // namespace orvel
