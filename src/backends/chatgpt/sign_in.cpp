/*
 * Runs one browser sign-in from start to finish and stores the tokens it yields. chatgpt_sign_in
 * wraps sign_in_steps, which opens the callback listeners, sends the browser to the authorize
 * address, waits for the code and exchanges it for tokens; the first step that fails ends the
 * sign-in with its text. The redirect address and the PKCE values made at the start are needed
 * again later, so one set must serve the whole run.
 */
#include "backends/chatgpt/sign_in.hpp"

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "platform/opener.hpp"
#include "app/activity_log.hpp"
#include "backends/chatgpt/token.hpp"
#include "backends/models.hpp"

namespace orvel {

namespace {

constexpr std::string_view k_sign_in_not_saved =
    "Orvel Desktop couldn't save its settings, so the ChatGPT sign-in isn't kept. Make room on the disk and sign in "
    "again.";

Task<Result<std::string>> sign_in_steps(BackendDeps deps, SignInOptions options) {
    Pkce pkce = make_pkce();
    std::string redirect = redirect_uri(options.port);
    std::string url = authorize_url(*deps.endpoints, redirect, pkce);

    // Listening starts before the browser opens, since the redirect may come back quickly and must
    // find someone there. A busy port is also reported before any page appears.
    auto listeners = open_callback_listeners(co_await asio::this_coro::executor, options.port);
    if (!listeners) {
        co_return fail(
            fmt::format("Port {} is in use (is Codex signing in right now?): {}", options.port, listeners.error()));
    }
    // Starting the browser is a short child process: off the runtime's threads.
    auto open = [opener = std::move(options.open_browser), url]() -> Result<void> {
        return opener ? opener(url) : platform::open_url(url);
    };
    auto opened = co_await run_blocking(std::move(open));
    if (!opened) co_return fail(fmt::format("Couldn't open the browser: {}", opened.error()));
    deps.log->info("Opened the ChatGPT sign-in page in your browser");

    // The listeners are closed once this returns: the port is free again
    // before the exchange.
    auto code = co_await wait_for_code(std::move(*listeners), pkce.state, deps.clock);
    if (!code) co_return fail(code.error());

    auto request = token_post(*deps.endpoints, "application/x-www-form-urlencoded",
                              code_exchange_body(*deps.endpoints, *code, redirect, pkce.verifier));
    auto answer = co_await token_request(deps.client, std::move(request));
    if (!answer) co_return fail(answer.error());
    // No earlier sign-in is passed, so nothing is filled in from one: a missing access token
    // fails, while a missing refresh or ID token is left empty.
    auto tokens = parse_token_response(*answer, std::nullopt, deps.clock->now_ms());
    if (!tokens) co_return fail(tokens.error());

    // Read now, because the tokens are moved away in the next step.
    std::string email = id_token_email(tokens->id_token);
    // Nothing of a sign-in that a restart would lose is kept.
    auto stored = store_sign_in(*deps.settings, std::move(*tokens));
    if (!stored) co_return fail(std::string(k_sign_in_not_saved));
    // The substitute name is for the log only; the caller still gets the empty address.
    deps.log->info(fmt::format("Signed in to ChatGPT as {}", email.empty() ? "ChatGPT user" : email));
    co_return email;
}

}  // namespace

std::string redirect_uri(std::uint16_t port) {
    return fmt::format("http://localhost:{}{}", port, k_callback_path);
}

// Only the challenge travels in the address; the verifier is held back until the exchange. "S256"
// tells the server that the challenge is made from the verifier's SHA-256 hash.
std::string authorize_url(const Endpoints& endpoints, const std::string& redirect, const Pkce& pkce) {
    return endpoints.chatgpt_issuer + "/oauth/authorize?" + percent_encode_pairs({
        {"response_type", "code"},
        {"client_id", endpoints.chatgpt_client_id},
        {"redirect_uri", redirect},
        {"scope", k_sign_in_scope},
        {"code_challenge", pkce.challenge},
        {"code_challenge_method", "S256"},
        {"id_token_add_organizations", "true"},
        {"codex_cli_simplified_flow", "true"},
        {"state", pkce.state},
        {"originator", k_originator},
    });
}

// The redirect must be the same text as in the authorize address, though nobody is redirected any
// more: OAuth servers compare the two. No client secret is sent; the verifier ties the exchange to
// the sign-in that began it.
std::string code_exchange_body(const Endpoints& endpoints, const std::string& code, const std::string& redirect,
                               const std::string& verifier) {
    return form_encode({
        {"grant_type", "authorization_code"},
        {"code", code},
        {"redirect_uri", redirect},
        {"client_id", endpoints.chatgpt_client_id},
        {"code_verifier", verifier},
    });
}

Task<Result<std::string>> chatgpt_sign_in(BackendDeps deps, SignInOptions options) {
    // The steps get a copy of `deps`, which is needed afterwards for the log and the refresh.
    auto steps = sign_in_steps(deps, std::move(options));
    auto outcome = co_await std::move(steps);
    // The steps only return their failure text, so logging it there as well would write it twice.
    if (!outcome) deps.log->add("err", outcome.error());
    // Signed in or not, what ChatGPT offers may have changed: the list is
    // rebuilt in the background, and the window doesn't wait for it.
    spawn_task(co_await asio::this_coro::executor, refresh_model_list(std::move(deps)), "refresh_model_list");
    co_return outcome;
}

}  // namespace orvel
