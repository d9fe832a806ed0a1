#include "api/pair.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "api/guard.hpp"
#include "app/codes.hpp"
#include "app/devices.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
#include "core/clock.hpp"
#include "app/twofa.hpp"
#include "core/crypto.hpp"
#include "core/json_io.hpp"
#include "core/text.hpp"

namespace orvel {

namespace {

constexpr std::size_t k_token_length = 32;
constexpr std::size_t k_phone_id_length = 8;
constexpr std::size_t k_phone_name_limit = 40;
// Each right code adds a phone; past this many the one used longest ago goes,
// so settings.json can't be made to grow without end.
constexpr std::size_t k_verified_phone_limit = 50;

http::Response refuse_pairing(std::string_view text) { return error_body(403, text, "orvel_2fa"); }

}  // namespace

Task<http::Reply> post_pair(ApiDeps deps, http::Request request) {
    std::string code = json_text_or(request.json, "code");
    std::string name = json_text_or(request.json, "name");
    Settings settings = deps.settings->snapshot();
    if (!settings.require_2fa || settings.totp_secret.empty())
        co_return refuse_pairing("Two-step verification is off in Orvel Desktop, so there's nothing to verify.");

    std::int64_t now = deps.clock->now_ms();
    // A code whose step was accepted once counts as a wrong code after that.
    auto matches = [&] { return deps.two_step->used_steps().accept(settings.totp_secret, code, now); };
    auto check = deps.two_step->wrong_codes().check(now, matches);
    if (check.outcome == PairOutcome::too_many_tries)
        co_return refuse_pairing("Too many wrong codes. Wait 10 minutes and try again.");
    if (check.outcome == PairOutcome::wrong_code) {
        deps.log->add("err", fmt::format("A phone entered a wrong verification code ({} of {})", check.count,
                                         k_wrong_codes_allowed));
        co_return refuse_pairing("Wrong code. Use the current 6-digit code for Orvel Desktop in your authenticator app.");
    }

    std::string token = random_code(k_token_length);
    Device phone;
    phone.id = random_code(k_phone_id_length);
    std::string trimmed = trim(without_controls(name));
    phone.name = trimmed.empty() ? "Phone" : take_chars(trimmed, k_phone_name_limit);
    phone.token_hash = sha256_hex(token);
    phone.added = deps.clock->now_ms();
    phone.last_used = deps.clock->now_ms();
    // The token is this device's alone; a phone that sends no id binds it
    // with its first request that does.
    phone.device = device_headers(request.headers).id;
    // The token is handed out only once the phone is in the settings file: a
    // token that a restart forgets would lock the phone out with no word why.
    auto save = [settings_store = deps.settings, phone] {
        return settings_store->commit([&phone](Settings& s) {
            s.devices.push_back(phone);
            while (s.devices.size() > k_verified_phone_limit) {
                auto oldest = std::min_element(s.devices.begin(), s.devices.end(),
                                               [](const Device& a, const Device& b) { return a.last_used < b.last_used; });
                s.devices.erase(oldest);
            }
        });
    };
    auto saved = co_await run_blocking(std::move(save));
    if (!saved)
        co_return error_response(*deps.log, 500,
                                 "Orvel Desktop couldn't save the new phone, so it isn't verified. Make room on "
                                 "the disk and pair again with the next code.");
    deps.log->info(fmt::format("Verified a new phone: {}", phone.name));
    co_return http::json_response(200, nlohmann::json{{"token", token}});
}

Task<http::Reply> get_devices(ApiDeps deps, http::Request request) {
    std::string caller = device_headers(request.headers).id;
    // devices.json holds at most 50 short entries: reading it is quicker than
    // the hop to the blocking pool and back.
    auto entries = deps.devices->list();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : entries) {
        list.push_back({{"first_seen", d.first_seen},
                        {"id", d.id},
                        {"last_seen", d.last_seen},
                        {"name", d.name},
                        {"this", !caller.empty() && d.id == caller}});
    }
    co_return http::json_response(200, nlohmann::json{{"devices", std::move(list)}});
}

Task<http::Reply> post_devices_forget(ApiDeps deps, http::Request request) {
    std::string id = json_text_or(request.json, "id");
    auto forget = [devices = deps.devices, settings = deps.settings, id] {
        return forget_device(*devices, *settings, id);
    };
    auto name = co_await run_blocking(std::move(forget));
    if (!name && name.error().kind == devices::ForgetFailure::not_saved)
        co_return error_response(*deps.log, 500,
                                 "Orvel Desktop couldn't save the devices list, so the device is still linked. "
                                 "Make room on the disk and try again.");
    if (!name) co_return error_response(*deps.log, 404, "That device isn't linked to this PC.");
    deps.events->state_changed();
    co_return http::json_response(200, nlohmann::json{{"name", *name}, {"ok", true}});
}

}  // namespace orvel
