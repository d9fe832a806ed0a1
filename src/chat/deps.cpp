// What the chat core works with, taken from the state; its own backends'
// rows, which the core hands the state; and the forms that callers outside
// this folder still hand the whole state to.

#include "chat/deps.hpp"

#include "app/state.hpp"
#include "chat/completions.hpp"

namespace orvel {

ChatDeps chat_deps(const std::shared_ptr<AppState>& state, BackendTable backends) {
    return {
        .models = hold(state, state->models()),
        .log = hold(state, state->log()),
        .typed_messages = hold(state, state->typed_messages()),
        .clock = state->clock,
        .backends = std::make_shared<const BackendTable>(std::move(backends)),
    };
}

PassthroughDeps passthrough_deps(const std::shared_ptr<AppState>& state) {
    return {
        .settings = hold(state, state->settings()),
        .log = hold(state, state->log()),
        .client = state->client,
        .endpoints = std::shared_ptr<const Endpoints>(state, &state->endpoints),
    };
}

BackendTable core_backends(PassthroughDeps deps) {
    auto passed_on = [&deps](Task<http::Reply> (*answer)(PassthroughDeps, ChatCall)) -> ChatBackend {
        return [answer, deps](ChatCall call) { return answer(deps, std::move(call)); };
    };
    return {
        {"openai", passed_on(answer_with_openai), true},
        {"ollama", passed_on(answer_with_ollama), true},
    };
}

}  // namespace orvel
