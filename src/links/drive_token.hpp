#pragma once
// Google access tokens for the Drive tools: the token endpoint's exchange,
// and a current access token, renewed with the stored refresh token shortly
// before it runs out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "links/deps.hpp"

namespace orvel {

namespace gdrive {

// A token this close to its end is renewed before it is handed out.
inline constexpr std::int64_t k_refresh_margin_ms = 60'000;
// The lifetime of a token whose answer names none as a whole number.
inline constexpr std::int64_t k_default_lifetime_s = 3600;
// Each exchange with Google, answer included.
inline constexpr std::chrono::seconds k_google_request_limit{60};

inline constexpr std::string_view k_not_connected =
    "Google Drive isn't connected on this PC. Sign in from the Google Drive card in Orvel Desktop.";

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// `now_ms` plus the answer's "expires_in" seconds, when that is a whole
// number (negative ones too), else plus an hour; held at the ends of the
// 64-bit range.
std::int64_t token_expiry(const nlohmann::json& answer, std::int64_t now_ms);

// Posts `pairs` form-encoded to the token endpoint; gives the JSON answer of
// a 2xx status ("Couldn't reach Google: …", "Google said no: …" otherwise).
Task<Result<nlohmann::json>> google_token_request(DriveDeps deps, FormPairs pairs);

// A current access token, renewed and stored when it has less than a minute
// left. A sign-out or new sign-in while the renewal runs wins: its tokens are
// never overwritten by this one's. The tokens are those of `deps.drive`.
Task<Result<std::string>> drive_access_token(DriveDeps deps);

}  // namespace gdrive
}  // namespace orvel
