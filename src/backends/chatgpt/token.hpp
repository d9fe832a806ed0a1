#pragma once
// The ChatGPT sign-in's tokens: the token endpoint's answers, the claims read
// from its JWTs, the stored sign-in and the access token that every call to
// the ChatGPT backend asks for first (renewed when it has five minutes or
// less to live).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "app/endpoints.hpp"
#include "app/settings.hpp"
#include "backends/deps.hpp"

namespace orvel {

class SettingsStore;

// An access token with this long or less to live is renewed first.
inline constexpr std::int64_t k_token_renew_margin_ms = 300'000;
// The life of an access token whose answer names none.
inline constexpr std::int64_t k_default_token_life_ms = 3'600'000;
inline constexpr std::size_t k_token_error_chars = 200;
// The token endpoint answers within this, or the request fails.
inline constexpr std::chrono::seconds k_token_request_limit{30};
// The claims object that names the ChatGPT account. A fixed claim name, not
// an address this program talks to.
inline constexpr std::string_view k_auth_claims_key = "https://api.openai.com/auth";

// The sign-in service's token endpoint.
std::string token_endpoint(const Endpoints& endpoints);

// A POST of `body` to the token endpoint, with its time limit; plain http
// only where the endpoints allow it (tests).
http::ClientRequest token_post(const Endpoints& endpoints, std::string content_type, std::string body);

// Sends `request`; gives the answer's JSON, or the client's error text,
// "token request failed ({status}): {body, shortened}" or the JSON reader's text.
Task<Result<nlohmann::json>> token_request(std::shared_ptr<http::Client> client, http::ClientRequest request);

// The answer's value under `key` when it is a non-empty text, else `previous`
// when there is one, else the empty text.
std::string token_field(const nlohmann::json& answer, std::string_view key, const std::optional<std::string>& previous);

// New tokens from a token endpoint answer, falling back to `previous` for
// what a renewal leaves out; "No access token came back" without one.
// `now_ms` dates an expiry that the access token doesn't carry.
Result<Tokens> parse_token_response(const nlohmann::json& answer, const std::optional<Tokens>& previous,
                                    std::int64_t now_ms);

// The payload of a JWT. Its signature is not checked: the claims are only
// shown (the e-mail) and used to route requests (the account id, the expiry)
// to the service that issued them, which checks the token itself.
std::optional<nlohmann::json> jwt_claims(std::string_view token);
// The ChatGPT account id a token names.
std::optional<std::string> token_account_id(std::string_view token);
// The e-mail claim of an ID token; empty when there is none.
std::string id_token_email(std::string_view token);

// The e-mail address of the Codex command-line program's own sign-in
// (".codex/auth.json" in the profile folder); nothing when there is none.
std::optional<std::string> codex_email();

// The renewal's JSON body, its four keys in their fixed order.
std::string refresh_body(const Endpoints& endpoints, const std::string& refresh_token);

// The current sign-in, renewed first when it is about to expire. Calls that
// find it expiring together share one renewal and its outcome; a sign-out or
// a new sign-in made while the renewal ran is kept, not overwritten (after a
// sign-out the callers get the not-signed-in failure). The failure text is
// meant for the person; no log line is written here, but for a renewal that
// couldn't be saved: it is used all the same, and the log says so.
Task<Result<Tokens>> chatgpt_access_token(ChatGptAccount account);

// The sign-in as stored now (a copy).
std::optional<Tokens> stored_sign_in(const SettingsStore& settings);
// Replaces the stored sign-in once the settings holding it are saved, and
// tells the window; a failed save leaves the sign-in as it was and is given
// back.
[[nodiscard]] Result<void> store_sign_in(SettingsStore& settings, Tokens tokens);

}  // namespace orvel
