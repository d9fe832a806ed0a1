// What the backends work with, taken from the state; and the forms of the
// backends' functions that callers outside this folder still hand the whole
// state to.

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
    return {deps.settings, deps.client, deps.endpoints, deps.clock, deps.chatgpt_renewal};
}

Task<Result<Tokens>> chatgpt_access_token(std::shared_ptr<AppState> state) {
    ChatGptAccount account = chatgpt_account(backend_deps(state));
    return chatgpt_access_token(std::move(account));
}

http::ClientRequest codex_request(const AppState& state, const Tokens& tokens, const nlohmann::json& body,
                                  const std::string& cache_key) {
    return codex_request(state.endpoints, tokens, body, cache_key);
}

Task<Result<std::string>> chatgpt_sign_in(std::shared_ptr<AppState> state, SignInOptions options) {
    BackendDeps deps = backend_deps(state);
    return chatgpt_sign_in(std::move(deps), std::move(options));
}

Task<Result<std::string>> chatgpt_sign_in(std::shared_ptr<AppState> state) {
    return chatgpt_sign_in(std::move(state), SignInOptions{});
}

// The chat core hands its backends the state.
BackendRow chatgpt_backend_row(BackendDeps deps) {
    return {"chatgpt", [deps = std::move(deps)](ChatCall call) {
                return chatgpt_chat(deps, std::move(call.name), std::move(call.body), call.stream);
            }};
}

}  // namespace orvel
