#pragma once
// A state whose ChatGPT services are fakes on 127.0.0.1: the token endpoint
// and the Codex backend, a real HTTP client, a virtual clock and a runtime to
// run the backend's coroutines on.

#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "http/client.hpp"
#include "fakes/fake_chatgpt.hpp"
#include "support/run_task.hpp"
#include "support/test_state.hpp"

namespace orvel {

// Tokens as failing tests show them.
inline void PrintTo(const Tokens& t, std::ostream* out) {
    *out << "{access=" << t.access << ", refresh=" << t.refresh << ", id_token=" << t.id_token
         << ", account_id=" << t.account_id << ", expires_at=" << t.expires_at << "}";
}

}  // namespace orvel

namespace orvel::test {

inline constexpr std::int64_t k_world_start_ms = 1'700'000'000'000;

// Points `endpoints` at the fakes and allows plain http to them.
inline void use_fakes(Endpoints& endpoints, const FakeTokenEndpoint& tokens, const FakeCodexBackend& backend) {
    endpoints.chatgpt_issuer = tokens.issuer();
    endpoints.chatgpt_client_id = "test-client";
    endpoints.chatgpt_backend = backend.base();
    endpoints.allow_loopback_http = true;
}

inline std::shared_ptr<http::Client> loopback_client() {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(3);
    // Never the proxy variables of this machine.
    options.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return http::build_http_client(options);
}

struct ChatgptWorld {
    ChatgptWorld() {
        ts.state->client = loopback_client();
        use_fakes(ts.state->endpoints, tokens, backend);
    }
    ~ChatgptWorld() {
        // Before the runtime goes: the client resumes its callers there.
        ts.state->client.reset();
    }

    void sign_in_as(Tokens stored) {
        auto saved = ts.state->settings().commit([&stored](Settings& s) { s.chatgpt = stored; });
        if (!saved) throw std::runtime_error("couldn't store the sign-in: " + saved.error());
    }
    std::optional<Tokens> stored() { return ts.state->settings().snapshot().chatgpt; }
    template <class T>
    T run(Task<T> task) {
        return run_task(runtime, std::move(task));
    }

    FakeTokenEndpoint tokens;
    FakeCodexBackend backend;
    Runtime runtime{2};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(k_world_start_ms);
    TestState ts{Settings{}, clock};
};

}  // namespace orvel::test
