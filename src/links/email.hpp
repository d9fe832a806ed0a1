#pragma once
// The PC's pairing details (PC id and access code) sent by e-mail, so that the
// phone can be paired later without the QR code. The PC sends no mail itself:
// the maker's relay, reached at the bridge address, does.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "links/deps.hpp"

namespace orvel {

struct Settings;

// The whole exchange with the relay, answer included.
inline constexpr std::chrono::seconds k_email_limit{60};
// How much of a relay's plain error answer is shown.
inline constexpr std::size_t k_email_error_chars = 200;

inline constexpr std::string_view k_email_needs_bridge =
    "Turn the Orvel bridge on first (Options), since it sends the email.";

// "{bridge_url}/mail", the address trimmed and every trailing "/" dropped.
std::string relay_mail_url(std::string_view bridge_url);

// The request's JSON body, compact, keys in byte order.
std::string relay_mail_body(const Settings& settings, std::string_view to);

// What a relay's refusal says: its `error`.`message` when the body is such a
// JSON object, else the first 200 characters of the body.
std::string relay_refusal_text(std::string_view body);

// Asks the relay to mail the pairing details to `to` (trimmed). On success
// the address is kept as the setting `email`, saved, and logged; a failure
// changes nothing and logs nothing, except a save that fails after the mail
// went out, which the settings log and the caller hears of.
Task<Result<void>> email_setup(LinksDeps deps, std::string to);

}  // namespace orvel
