// What the backends work with, taken from the state, and the ChatGPT row of
// the chat core.

#include "backends/deps.hpp"

#include "app/state.hpp"
#include "backends/chatgpt/chat.hpp"
#include "backends/chatgpt/sign_in.hpp"
#include "backends/chatgpt/token.hpp"
#include "backends/models.hpp"

namespace orvel {

BackendDeps backend_deps(const std::shared_ptr<AppState>& state) {
    return {
        .settings = hold(state, state->settings()),
        .models = hold(state, state->models()),
        .events = hold(state, state->events()),
        .log = hold(state, state->log()),
        .client = state->client,
        .endpoints = std::shared_ptr<const Endpoints>(state, &state->endpoints),
        .clock = state->clock,
        .chatgpt_renewal = hold(state, state->chatgpt_renewal()),
        .claude_probes = hold(state, state->claude_probes),
    };
}

ChatGptAccount chatgpt_account(const BackendDeps& deps) {
    return {deps.settings, deps.client, deps.endpoints, deps.clock, deps.chatgpt_renewal, deps.log};
}

// The chat core hands its backends the state.
BackendRow chatgpt_backend_row(BackendDeps deps) {
    return {"chatgpt", [deps = std::move(deps)](ChatCall call) {
                return chatgpt_chat(deps, std::move(call.name), std::move(call.body), call.stream);
            }};
}

}  // namespace orvel
