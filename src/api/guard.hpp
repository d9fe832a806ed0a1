#pragma once
// The access guard in front of the local API, and the one error answer of
// its handlers.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/async.hpp"
#include "http/api.hpp"
#include "api/deps.hpp"

namespace orvel {

class ActivityLog;
class SettingsStore;

// The activity labels of the route table's access; the guard names the label
// in its wrong-access-code answer. The chat completions routes have none: the
// answer names the caller's IP address instead.
namespace labels {
inline constexpr std::string_view model_list = "Model list";
inline constexpr std::string_view claude_code = "Claude Code";
inline constexpr std::string_view claude_cli_folder = "Claude CLI folder";
inline constexpr std::string_view your_chats = "Your chats";
inline constexpr std::string_view my_devices = "My Devices";
inline constexpr std::string_view stats = "Stats";
inline constexpr std::string_view machines = "Machines";
inline constexpr std::string_view inbox = "Inbox";
inline constexpr std::string_view claude_desktop = "Zerezi Rideri";
inline constexpr std::string_view desktop_app = "DAZ Oredor";
inline constexpr std::string_view pictures = "Pictures";
inline constexpr std::string_view approvals = "Approvals";
inline constexpr std::string_view browser_jobs = "Browser jobs";
inline constexpr std::string_view browser_extension = "Orvel browser extension";
inline constexpr std::string_view files = "Files";
inline constexpr std::string_view orvel = "Orvel";
inline constexpr std::string_view media = "Orvel Media";
inline constexpr std::string_view ollama = "Ollama";
inline constexpr std::string_view linking = "Linking";
}  // namespace labels

// The refusal of a phone that has the access code but no verified-phone token
// while two-step verification is on.
inline constexpr std::string_view k_unverified_phone_text =
    "This phone isn't verified yet. In Orvel: Settings → Orvel Desktop (your PC), enter the 6-digit code "
    "from your authenticator app and tap Verify.";

inline constexpr std::size_t k_device_id_limit = 64;
inline constexpr std::size_t k_device_name_limit = 48;
// A verified phone's use reaches settings.json at most once an hour.
inline constexpr std::int64_t k_last_used_save_ms = 3'600'000;
// A device seen again this soon with the same name isn't written again.
inline constexpr std::int64_t k_last_seen_write_ms = 30'000;
inline constexpr std::size_t k_devices_kept = 50;
inline constexpr std::string_view k_unnamed_device = "A device";

struct Bearer {
    std::string code;   // the access code
    std::string token;  // the device token; empty when none was sent
};

// Reads `authorization`: "Bearer" (repeated or not), the code, and for a
// verified phone "." and its device token.
Bearer parse_bearer(const http::Headers& headers);

// True when the caller's code equals the `access_code` setting. Compared in
// constant time; an empty stored code matches nothing.
bool access_code_matches(const SettingsStore& settings, const http::Headers& headers);

struct DeviceHeaders {
    std::string id;    // at most 64 characters, empty when absent
    std::string name;  // at most 48 characters, empty when absent
};
DeviceHeaders device_headers(const http::Headers& headers);

// The common error body {"error":{"message":…,"type":…}} with `status`
// (502 when it isn't a three-digit number). Not logged.
http::Response error_body(int status, std::string_view message, std::string_view type = "orvel_desktop");

// The one error answer of the local API's handlers: `error_body` with the
// type "orvel_desktop", and the message logged as "err".
http::Response error_response(ActivityLog& log, int status, std::string_view message);

// The access check of the server's router: lets in the kinds of caller the
// route names (anyone; a local agent; the browser extension on this PC; a
// linked PC by its link code; a phone by its access code, device and token), else
// answers 401 (a code is missing or wrong) or 403 (this kind of caller may
// never use the route).
Task<std::variant<http::CallerSeen, http::Response>> check_caller(GuardDeps deps, const http::Request& request,
                                                                 const http::Access& access);

}  // namespace orvel
