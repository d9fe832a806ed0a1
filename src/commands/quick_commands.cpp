#include "commands/quick_commands.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "app/activity_log.hpp"
#include "app/codes.hpp"
#include "app/devices.hpp"
#include "app/link_codes.hpp"
#include "app/model_registry.hpp"
#include "app/settings_store.hpp"
#include "app/window_events.hpp"
#include "app/orvel_folders.hpp"
#include "app/twofa.hpp"
#include "links/drive_store.hpp"
#include "links/machines.hpp"
#include "core/json_io.hpp"
#include "commands/qr_svg.hpp"

namespace orvel {

std::string otpauth_uri(std::string_view pc_id, std::string_view secret) {
    return fmt::format("otpauth://totp/Orvel%20Desktop:{}?secret={}&issuer=Orvel%20Desktop&digits=6&period=30",
                       pc_id, secret);
}

OrderedJson twofa_setup(TwoStepVerification& two_step, const SettingsStore& settings) {
    std::string secret = base32_encode(random_bytes(20));
    two_step.set_pending_secret(secret);
    auto uri = otpauth_uri(settings.snapshot().pc_id, secret);
    OrderedJson out;
    out["secret"] = secret;
    out["qr_svg"] = render_qr_svg(uri);
    return out;
}

Result<void> twofa_enable(TwoStepVerification& two_step, SettingsStore& settings, ActivityLog& log,
                          std::string_view code) {
    auto secret = two_step.pending_secret();
    if (!secret) return fail(std::string(k_twofa_start_again));
    // A wrong code keeps the secret pending, so the next code can be tried.
    if (!totp_check(*secret, code)) return fail(std::string(k_twofa_wrong_code));
    (void)settings.change([&](Settings& s) {
        s.totp_secret = *secret;
        s.require_2fa = true;
        // Every phone verifies itself once with a code.
        s.devices.clear();
    });
    two_step.set_pending_secret(std::nullopt);
    log.info("Two-step verification is on: each phone must be verified once with a code");
    return {};
}

namespace {

bool is_picture_name(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    auto ext = to_lower_ascii(std::string_view(name).substr(dot + 1));
    return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "gif";
}

std::int64_t unix_ms(std::filesystem::file_time_type t) {
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

}  // namespace

std::vector<PictureEntry> list_pictures(const std::filesystem::path& folder) {
    std::vector<PictureEntry> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name) || !is_picture_name(name)) continue;
        std::error_code entry_ec;
        auto written = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        auto size = it->file_size(entry_ec);
        if (entry_ec) size = 0;
        auto when = unix_ms(written);
        if (when < 0) continue;  // before 1970
        out.push_back({std::move(name), when, size});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.when > b.when; });
    return out;
}

namespace {

Result<OrderedJson> set_model_enabled(SettingsStore& settings, ModelRegistry& models, const WindowEvents& events,
                                      const std::string& id, bool enabled) {
    // The list changes in the same step as the setting, under the settings
    // lock: a model refresh then either comes before and has its list
    // switched here, or after and reads the setting with this switch in it.
    (void)settings.change([&](Settings& s) {
        std::erase(s.disabled, id);
        if (!enabled) s.disabled.push_back(id);
        models.set_enabled(id, enabled);
    });
    events.state_changed();
    return nullptr;
}

OrderedJson gdrive_status(const DriveStore& drive) {
    auto store = drive.read();
    return OrderedJson::array({!store.client_id.empty(), store.refresh.empty() ? std::string() : store.email});
}

void gdrive_save_client(DriveStore& drive, const std::string& id, const std::string& secret) {
    const std::string client_id = trim(id), client_secret = trim(secret);
    // A failed write is logged by nobody here: the window shows the card as it was.
    (void)drive.change([&](gdrive::Store& store) {
        if (client_id != store.client_id) {
            store.refresh.clear();
            store.access.clear();
            store.email.clear();
        }
        store.client_id = client_id;
        store.client_secret = client_secret;
        return true;
    });
}

void gdrive_sign_out(ActivityLog& log, DriveStore& drive) {
    (void)drive.change([](gdrive::Store& store) {
        store.refresh.clear();
        store.access.clear();
        store.email.clear();
        return true;
    });
    log.info("Signed out of Google Drive");
}

Result<OrderedJson> set_autostart(const CommandContext& c, bool on) {
    const auto* autostart = c.shell.autostart();
    if (autostart == nullptr) return fail("Starting at login isn't available here.");
    auto done = on ? autostart->enable() : autostart->disable();
    if (!done) return tl::unexpected(done.error());
    return nullptr;
}

void remove_device(SettingsStore& settings, ActivityLog& log, const std::string& id) {
    bool removed = false;
    (void)settings.change([&](Settings& s) { removed = std::erase_if(s.devices, [&](const Device& d) { return d.id == id; }) > 0; });
    if (removed) log.info("Removed a verified phone");
}

OrderedJson peer_requests(const CommandContext& c) {
    auto out = OrderedJson::array();
    for (const auto& r : c.services.links->waiting(c.deps.clock->now_ms())) {
        OrderedJson item;
        item["pc"] = r.pc;
        item["name"] = r.name;
        // Where the request came from: the name is whatever the asker typed,
        // so the window shows the address beside it.
        item["reach"] = r.reach;
        item["at"] = r.at;
        out.push_back(std::move(item));
    }
    return out;
}

OrderedJson pictures_json(const std::vector<PictureEntry>& pictures) {
    auto out = OrderedJson::array();
    for (const auto& p : pictures) {
        OrderedJson item;
        item["name"] = p.name;
        item["when"] = p.when;
        item["size"] = p.size;
        out.push_back(std::move(item));
    }
    return out;
}

// A command that takes only the settings and the log and answers null after `work`.
template <class Work>
void add_state_step(CommandTable& table, std::string name, Work work) {
    add_in_place(table, std::move(name), [work](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        work(*c.deps.settings, *c.deps.log);
        return nullptr;
    });
}

void add_settings_steps(CommandTable& table) {
    add_state_step(table, "new_access_code", [](SettingsStore& settings, ActivityLog& log) {
        (void)settings.change([](Settings& s) { s.access_code = make_access_code(); });
        log.info(k_new_code_line);
    });
    add_state_step(table, "twofa_disable", [](SettingsStore& settings, ActivityLog& log) {
        (void)settings.change([](Settings& s) {
            s.require_2fa = false;
            s.totp_secret.clear();
            s.devices.clear();
        });
        log.info("Two-step verification is off");
    });
    add_state_step(table, "account_sign_out", [](SettingsStore& settings, ActivityLog&) {
        (void)settings.change([](Settings& s) {
            s.account_token.clear();
            s.account_email.clear();
        });
    });
    add_state_step(table, "clear_logs", [](SettingsStore&, ActivityLog& log) { log.clear(); });
    add_in_place(table, "gdrive_sign_out", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        gdrive_sign_out(*c.deps.log, *c.services.drive);
        return nullptr;
    });
    add_in_place(table, "chatgpt_sign_out", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        (void)c.deps.settings->change([](Settings& s) { s.chatgpt.reset(); });
        c.deps.log->info("Signed out of ChatGPT");
        spawn_task(c.runtime.executor(), c.services.refresh_models(c.deps.backends), "refresh_model_list");
        return nullptr;
    });
}

void add_reading_commands(CommandTable& table) {
    add_in_place(table, "gdrive_status", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return gdrive_status(*c.services.drive);
    });
    add_in_place(table, "get_logs", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return c.deps.log->entries_json();
    });
    add_in_place(table, "peer_requests", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return peer_requests(c);
    });
    add_in_place(table, "list_pictures", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return pictures_json(list_pictures(attachments_dir(*c.deps.settings)));
    });
    add_in_place(table, "twofa_setup", [](const CommandContext& c, const CommandCall&) -> Result<OrderedJson> {
        return twofa_setup(*c.deps.two_step, *c.deps.settings);
    });
}

void add_argument_commands(CommandTable& table) {
    add_in_place(table, "set_model_enabled",
                 [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        auto enabled = arg_flag(call, "enabled");
        if (!enabled) return tl::unexpected(enabled.error());
        return set_model_enabled(*c.deps.settings, *c.deps.models, *c.deps.events, *id, *enabled);
    });
    add_in_place(table, "gdrive_save_client",
                 [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        auto secret = arg_text(call, "secret");
        if (!secret) return tl::unexpected(secret.error());
        gdrive_save_client(*c.services.drive, *id, *secret);
        return nullptr;
    });
    add_in_place(table, "set_autostart", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto on = arg_flag(call, "on");
        if (!on) return tl::unexpected(on.error());
        return set_autostart(c, *on);
    });
    add_in_place(table, "twofa_enable", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto code = arg_text(call, "code");
        if (!code) return tl::unexpected(code.error());
        auto enabled = twofa_enable(*c.deps.two_step, *c.deps.settings, *c.deps.log, *code);
        if (!enabled) return tl::unexpected(enabled.error());
        return nullptr;
    });
    add_in_place(table, "remove_device", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        remove_device(*c.deps.settings, *c.deps.log, *id);
        return nullptr;
    });
    add_in_place(table, "forget_pc", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto name = arg_text(call, "name");
        if (!name) return tl::unexpected(name.error());
        auto removed = c.services.machines->forget(*c.deps.clock, *c.deps.log, *c.deps.link_codes, *name);
        if (!removed) return tl::unexpected(removed.error().text);
        return *removed;
    });
    add_in_place(table, "unlink_device", [](const CommandContext& c, const CommandCall& call) -> Result<OrderedJson> {
        auto id = arg_text(call, "id");
        if (!id) return tl::unexpected(id.error());
        if (!c.deps.devices->forget(*id)) return fail(std::string(k_device_gone));
        return nullptr;
    });
}

}  // namespace

void add_quick_commands(CommandTable& table) {
    add_settings_steps(table);
    add_reading_commands(table);
    add_argument_commands(table);
}

}  // namespace orvel
