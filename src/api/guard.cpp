#include "api/guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "http/local_caller.hpp"
#include "app/devices.hpp"
#include "app/link_codes.hpp"
#include "app/settings.hpp"
#include "app/activity_log.hpp"
#include "app/settings_store.hpp"
#include "core/clock.hpp"

namespace orvel {

namespace {

constexpr std::string_view k_blocked_text =
    "This device was unlinked from this PC. Scan the square in Orvel Desktop again to link it.";

// The answer of a route meant only for programs on this PC to anyone else.
std::string refusal_text(const http::Access& access) {
    if (!access.refusal.empty()) return std::string(access.refusal);
    return fmt::format("{}: only programs on this PC may use this.", access.label);
}

std::string wrong_code_text(std::string_view label) {
    return fmt::format(
        "{}: wrong access code. Copy it from Orvel Desktop into the phone's Orvel Desktop settings.", label);
}

// A code that couldn't be read back must not let a caller without one in.
bool code_matches(const std::string& stored, const http::Headers& headers) {
    if (stored.empty()) return false;
    return constant_time_equal(parse_bearer(headers).code, stored);
}

// The verified phone whose token hashes to `hash`, when `device` may present
// it; else null. A token belongs to the device it was given to: with another
// device id, or with none, it is no one's, so a forgotten phone's token can't
// come back under a new name. A token that knows no device yet (paired
// without an id, or saved by an earlier version) may be presented by any
// device, and then belongs to the first one that does.
Device* phone_for(Settings& settings, const std::string& hash, const std::string& device) {
    if (device.empty()) return nullptr;
    for (auto& phone : settings.devices) {
        if (!constant_time_equal(phone.token_hash, hash)) continue;
        return phone.device.empty() || phone.device == device ? &phone : nullptr;
    }
    return nullptr;
}

// What noting a verified phone's use in memory found.
enum class PhoneUse { unknown, noted, save_due };

// Finds the verified phone whose token hashes to `hash` for `device` and,
// unless its last use is over an hour old or the token is still to be bound
// to the device (either is then to be saved), sets its use to `now` in memory.
PhoneUse note_phone_use(SettingsStore& settings_store, const std::string& hash, const std::string& device,
                        std::int64_t now) {
    PhoneUse use = PhoneUse::unknown;
    settings_store.change_if([&](Settings& settings) {
        Device* phone = phone_for(settings, hash, device);
        if (!phone) return false;
        if (phone->device.empty() || now - phone->last_used > k_last_used_save_ms) {
            use = PhoneUse::save_due;
        } else {
            phone->last_used = now;
            use = PhoneUse::noted;
        }
        return false;
    });
    return use;
}

// Finds the verified phone holding `token` for `device`, notes its use and
// binds the token to the device. True when one does; the settings file is
// written only when the token was bound just now or its last use is over an
// hour old.
bool note_verified_phone(SettingsStore& settings_store, Clock& clock, const std::string& token,
                         const std::string& device) {
    std::string hash = sha256_hex(token);
    std::int64_t now = clock.now_ms();
    PhoneUse use = note_phone_use(settings_store, hash, device, now);
    if (use != PhoneUse::save_due) return use == PhoneUse::noted;
    // Under the store's lock: of two devices presenting one unbound token at
    // once, the second finds it bound to the first.
    bool found = false;
    settings_store.change_if([&](Settings& settings) {
        Device* phone = phone_for(settings, hash, device);
        found = phone != nullptr;
        if (!phone) return false;
        phone->last_used = now;
        phone->device = device;
        return true;
    });
    return found;
}

bool is_blocked(const devices::Store& store, const std::string& id) {
    return std::find(store.blocked.begin(), store.blocked.end(), id) != store.blocked.end();
}

// The first entry of the store with the caller's device id.
template <class Store>
auto known_device(Store& store, const DeviceHeaders& caller) {
    return std::find_if(store.devices.begin(), store.devices.end(),
                        [&](const devices::Device& d) { return d.id == caller.id; });
}

// Whether a request of `caller` now leaves its entry as it is: seen under
// this name (or it gave none) less than 30 seconds ago.
bool seen_lately(const devices::Device& known, const DeviceHeaders& caller, std::int64_t now) {
    bool same_name = caller.name.empty() || caller.name == known.name;
    return same_name && now - known.last_seen < k_last_seen_write_ms;
}

bool leaves_store_alone(const devices::Store& store, const DeviceHeaders& caller, std::int64_t now) {
    auto known = known_device(store, caller);
    return known != store.devices.end() && seen_lately(*known, caller, now);
}

// Records the caller in the devices store. Gives the name of a device seen
// for the first time.
std::optional<std::string> note_device(devices::Store& store, const DeviceHeaders& caller, std::int64_t now,
                                       bool& changed) {
    changed = false;
    auto known = known_device(store, caller);
    std::optional<std::string> added;
    if (known != store.devices.end()) {
        if (seen_lately(*known, caller, now)) return std::nullopt;
        known->last_seen = now;
        if (!caller.name.empty()) known->name = caller.name;
    } else {
        // A phone that comes back under a new id replaces its old entry.
        if (!caller.name.empty())
            std::erase_if(store.devices, [&](const devices::Device& d) { return d.name == caller.name; });
        std::string name = caller.name.empty() ? std::string(k_unnamed_device) : caller.name;
        store.devices.push_back({caller.id, name, now, now});
        added = name;
    }
    std::stable_sort(store.devices.begin(), store.devices.end(),
                     [](const devices::Device& a, const devices::Device& b) { return a.last_seen > b.last_seen; });
    if (store.devices.size() > k_devices_kept) store.devices.resize(k_devices_kept);
    changed = true;
    return added;
}

// Records a let-in caller that named its device in the devices store.
void note_caller_device(const GuardDeps& deps, const DeviceHeaders& caller) {
    if (caller.id.empty()) return;
    std::optional<std::string> added;
    std::int64_t now = deps.clock->now_ms();
    auto saved = deps.devices->update([&](devices::Store& store) {
        bool changed = false;
        added = note_device(store, caller, now, changed);
        return changed;
    });
    // A list that couldn't be saved has said so in the log; the phone isn't
    // linked then, and the next request tries again.
    if (added && saved) deps.log->info(fmt::format("{} linked to this PC", *added));
}

// What of the settings a request is judged by, read once for it.
struct GuardSettings {
    std::string access_code;
    bool require_2fa = false;
};

// What the steps read of the request, once: copied to the pool when they go there.
struct Asking {
    http::Headers headers;
    DeviceHeaders device;
    std::string source;  // whose refusals these are: the address, or the relay
    std::string label;   // named in the wrong-code answer
};

// Where a caller's refusals are counted from. Everyone the relay brings
// comes from loopback: they count together, apart from this PC's own programs.
std::string refusal_source(const http::Request& request) {
    if (request.headers.has("x-orvel-bridge-client")) return "the relay";
    return request.peer_address;
}

// A refusal, logged with the others of its source so that no one fills the log with them.
http::Response refuse(const GuardDeps& deps, const std::string& source, int status, std::string_view text) {
    deps.log->refusal(source, text);
    return error_body(status, text);
}

using Judgement = std::variant<http::CallerSeen, http::Response>;

// The phone's steps on what the stores hold in memory: for a device whose
// entry the file holds as it is and that this request leaves unchanged, and
// a verified phone's use that needs no save.
class InPlace {
public:
    InPlace(const GuardDeps& deps, std::int64_t now) : m_deps(deps), m_now(now) {}
    // None when the devices store would have to be read from its file.
    std::optional<bool> blocked(const DeviceHeaders& caller) {
        auto seen = m_deps.devices->look_if_kept([&](const devices::Store& store) {
            return std::pair{is_blocked(store, caller.id), leaves_store_alone(store, caller, m_now)};
        });
        if (!seen) return std::nullopt;
        m_unchanged = seen->second;
        return seen->first;
    }
    PhoneUse use_token(const std::string& token, const std::string& device) {
        return note_phone_use(*m_deps.settings, sha256_hex(token), device, m_now);
    }
    bool note_device(const DeviceHeaders&) const { return m_unchanged; }

private:
    const GuardDeps& m_deps;
    std::int64_t m_now;
    bool m_unchanged = true;
};

// The phone's steps where files may be read and written: on the pool, or in
// place when they can't touch one.
class Pooled {
public:
    explicit Pooled(const GuardDeps& deps) : m_deps(deps) {}
    std::optional<bool> blocked(const DeviceHeaders& caller) { return is_blocked(m_deps.devices->read(), caller.id); }
    PhoneUse use_token(const std::string& token, const std::string& device) {
        return note_verified_phone(*m_deps.settings, *m_deps.clock, token, device) ? PhoneUse::noted
                                                                                   : PhoneUse::unknown;
    }
    bool note_device(const DeviceHeaders& caller) const {
        note_caller_device(m_deps, caller);
        return true;
    }

private:
    const GuardDeps& m_deps;
};

// The phone's rules: its code, its device not unlinked, under two-step
// verification its verified-phone token presented by the device it belongs
// to, then its device noted. None when `steps` can't go on without files
// (only InPlace's can't).
template <class Steps>
std::optional<Judgement> phone_rules(const GuardDeps& deps, const GuardSettings& settings, const Asking& asking,
                                     Steps& steps) {
    if (!code_matches(settings.access_code, asking.headers))
        return refuse(deps, asking.source, 401, wrong_code_text(asking.label));
    if (!asking.device.id.empty()) {
        auto blocked = steps.blocked(asking.device);
        if (!blocked) return std::nullopt;
        if (*blocked) return refuse(deps, asking.source, 401, k_blocked_text);
    }
    if (settings.require_2fa) {
        std::string token = parse_bearer(asking.headers).token;
        PhoneUse use = token.empty() ? PhoneUse::unknown : steps.use_token(token, asking.device.id);
        if (use == PhoneUse::unknown) return refuse(deps, asking.source, 401, k_unverified_phone_text);
        if (use == PhoneUse::save_due) return std::nullopt;
    }
    if (!steps.note_device(asking.device)) return std::nullopt;
    return http::CallerSeen{http::Caller::phone, asking.device.id};
}

// A linked PC's steps: its link code, then the unlinked check and the devices
// store as for a phone. Two-step verification is for phones, not PCs. None
// when the code is no linked PC's.
std::optional<Judgement> judge_linked_pc(const GuardDeps& deps, const Asking& asking) {
    std::string code = parse_bearer(asking.headers).code;
    if (code.empty()) return std::nullopt;
    auto pc = deps.link_codes->linked_pc(code);
    if (!pc) return std::nullopt;
    if (!asking.device.id.empty() && is_blocked(deps.devices->read(), asking.device.id))
        return refuse(deps, asking.source, 401, k_blocked_text);
    note_caller_device(deps, asking.device);
    return http::CallerSeen{http::Caller::linked_pc, *pc};
}

// The steps that may read and write files: linked PCs, then phones.
Judgement judge_with_files(const GuardDeps& deps, const GuardSettings& settings, const Asking& asking,
                           const http::Access& access) {
    if (http::allows(access.callers, http::Caller::linked_pc)) {
        if (auto judged = judge_linked_pc(deps, asking)) return std::move(*judged);
        if (!http::allows(access.callers, http::Caller::phone))
            return refuse(deps, asking.source, 401, wrong_code_text(asking.label));
    }
    Pooled steps(deps);
    auto judged = phone_rules(deps, settings, asking, steps);
    ORVEL_CHECK(judged);  // the pool's steps can always go on
    return std::move(*judged);
}

// A phone's steps when they need no file. Nothing when a file has to be read
// or written, or the route is also a linked PC's.
std::optional<Judgement> judge_in_place(const GuardDeps& deps, const GuardSettings& settings, const Asking& asking,
                                        const http::Access& access) {
    if (http::allows(access.callers, http::Caller::linked_pc)) return std::nullopt;
    InPlace steps(deps, deps.clock->now_ms());
    return phone_rules(deps, settings, asking, steps);
}

// A browser extension's page sends its own origin; a web page any other.
bool is_extension_origin(const http::Headers& headers) {
    auto origin = headers.get("origin");
    if (!origin) return true;
    std::string value = to_lower_ascii(*origin);
    for (std::string_view scheme : {"chrome-extension://", "moz-extension://", "safari-web-extension://"})
        if (value.starts_with(scheme)) return true;
    return false;
}

}  // namespace

Bearer parse_bearer(const http::Headers& headers) {
    std::string value = trim(headers.visible("authorization"));
    std::string_view rest = value;
    while (rest.starts_with("Bearer")) rest.remove_prefix(6);
    std::string text = trim(rest);
    auto dot = text.find('.');
    if (dot == std::string::npos) return {text, {}};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

bool access_code_matches(const SettingsStore& settings, const http::Headers& headers) {
    return code_matches(settings.read([](const Settings& s) { return s.access_code; }), headers);
}

DeviceHeaders device_headers(const http::Headers& headers) {
    // shorten also trims and folds inner white space.
    return {shorten(headers.visible("x-orvel-device"), k_device_id_limit),
            shorten(headers.visible("x-orvel-device-name"), k_device_name_limit)};
}

http::Response error_body(int status, std::string_view message, std::string_view type) {
    nlohmann::ordered_json error = nlohmann::ordered_json::object();
    error["message"] = decode_lossy(message);
    error["type"] = type;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = std::move(error);
    http::Response response{status >= 100 && status <= 999 ? status : 502, {}, body.dump()};
    response.headers.set("content-type", "application/json");
    return response;
}

http::Response error_response(ActivityLog& log, int status, std::string_view message) {
    log.add("err", message);
    return error_body(status, message);
}

Task<std::variant<http::CallerSeen, http::Response>> check_caller(GuardDeps deps, const http::Request& request,
                                                                 const http::Access& access) {
    using http::Caller;
    if (http::allows(access.callers, Caller::anyone)) co_return http::CallerSeen{Caller::anyone, {}};
    const std::string source = refusal_source(request);
    if (http::allows(access.callers, Caller::agent)) {
        if (http::is_local_agent(request)) co_return http::CallerSeen{Caller::agent, {}};
        // A program on this PC needs no code here, but a web page open on it
        // (which can reach loopback too) must not use what agents may.
        if (http::is_local_caller(request)) co_return refuse(deps, source, 403, refusal_text(access));
    }
    if (http::allows(access.callers, Caller::extension) && http::is_local_caller(request) &&
        is_extension_origin(request.headers)) {
        if (!access_code_matches(*deps.settings, request.headers))
            co_return refuse(deps, source, 401, wrong_code_text(access.label));
        co_return http::CallerSeen{Caller::extension, {}};
    }
    if (http::allows(access.callers, Caller::pairing_phone)) {
        if (!access_code_matches(*deps.settings, request.headers))
            co_return refuse(deps, source, 401, wrong_code_text(access.label));
        co_return http::CallerSeen{Caller::pairing_phone, device_headers(request.headers).id};
    }
    if (!http::allows(access.callers, Caller::phone) && !http::allows(access.callers, Caller::linked_pc))
        co_return refuse(deps, source, 403, refusal_text(access));
    // Without a device id, two-step verification or a linked PC to look for,
    // the steps touch no file, so they run in place instead of on the pool;
    // with them, they do too while nothing needs to be read or written.
    auto settings = deps.settings->read([](const Settings& s) { return GuardSettings{s.access_code, s.require_2fa}; });
    // The chat core's refusals name the caller's address instead of a label.
    Asking asking{request.headers, device_headers(request.headers), source,
                  access.label.empty() ? request.peer_address : std::string(access.label)};
    bool needs_files =
        !asking.device.id.empty() || settings.require_2fa || http::allows(access.callers, Caller::linked_pc);
    if (!needs_files) co_return judge_with_files(deps, settings, asking, access);
    if (auto judged = judge_in_place(deps, settings, asking, access)) co_return std::move(*judged);
    auto job = [deps, settings = std::move(settings), asking = std::move(asking), access] {
        return judge_with_files(deps, settings, asking, access);
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace orvel
