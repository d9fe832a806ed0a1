#pragma once
// Signing in to the person's own ChatGPT account: an OAuth authorization-code
// sign-in with PKCE as a public client, whose redirect comes back to a
// listener on the loopback address. The window's sign-in command calls
// chatgpt_sign_in; what it stores is the setting `chatgpt`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/sign_in_callback.hpp"
#include "app/endpoints.hpp"
#include "backends/deps.hpp"

namespace orvel {

inline constexpr std::string_view k_sign_in_scope = "openid profile email offline_access";
inline constexpr std::string_view k_originator = "codex_cli_rs";

// "http://localhost:{port}/auth/callback".
std::string redirect_uri(std::uint16_t port);

// The authorize address with its ten pairs in their fixed order.
std::string authorize_url(const Endpoints& endpoints, const std::string& redirect, const Pkce& pkce);

// The code exchange's form body.
std::string code_exchange_body(const Endpoints& endpoints, const std::string& code, const std::string& redirect,
                               const std::string& verifier);

struct SignInOptions {
    // The port registered for the redirect; tests listen elsewhere.
    std::uint16_t port = k_callback_port;
    // The platform's opener when empty; tests hand in a stand-in browser.
    OpenBrowser open_browser;
};

// The whole sign-in: gives the account's e-mail address (empty when the ID
// token names none) or the failure text, which is also logged. Either way a
// model list refresh starts before it answers.
Task<Result<std::string>> chatgpt_sign_in(BackendDeps deps, SignInOptions options);

}  // namespace orvel
