/*
 * Answers the window's three commands: it builds one JSON object of the program's state, stores
 * the settings form, and draws the pairing link as SVG. Settings are read as snapshots of the
 * store, while status, models and addresses are asked of the running parts at call time. A save
 * goes through refusal, comparison with the old settings, commit, restarts and a model refresh, in
 * that order. The command table's handlers only unpack arguments and turn results into JSON.
 */
#include "commands/state_commands.hpp"

#include "app/endpoints.hpp"
#include "app/model_registry.hpp"
#include "app/services.hpp"
#include "app/settings_store.hpp"
#include "backends/chatgpt/token.hpp"
#include "history/text_copies.hpp"
#include "links/bridge.hpp"
#include "links/inbox.hpp"
#include "platform/machine.hpp"
#include "update/version.hpp"
#include "commands/pairing.hpp"
#include "commands/qr_svg.hpp"
#include "commands/quick_commands.hpp"

namespace orvel {
namespace {

// A stored sign-in decides the answer alone: whatever its id token yields is returned, and the
// Codex file is not tried after it. With neither source the value is JSON null.
nlohmann::json chatgpt_email(const Settings& settings) {
    // The Codex file is read only when this PC holds no sign-in of its own.
    if (settings.chatgpt) return id_token_email(settings.chatgpt->id_token);
    if (auto email = codex_email()) return *email;
    return nullptr;
}

nlohmann::ordered_json verified_phones(const Settings& settings) {
    // Starting from an explicit array makes an empty device list come out as [] and not as null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : settings.devices) {
        nlohmann::ordered_json phone;
        phone["id"] = d.id;
        phone["name"] = d.name;
        phone["added"] = d.added;
        phone["last_used"] = d.last_used;
        out.push_back(std::move(phone));
    }
    return out;
}

// A hook set in the services takes precedence. Without one, the bridge is restarted directly on
// the runtime's executor, but a server restart does nothing.
void run_restart(const CommandContext& context, Restart restart) {
    switch (restart) {
    case Restart::server:
        if (context.services.restart_server) context.services.restart_server();
        return;
    case Restart::bridge:
        if (context.services.restart_bridge) context.services.restart_bridge();
        else restart_bridge(context.deps.relay, context.runtime.executor());
        return;
    case Restart::none:
        return;
    }
}

std::vector<PairingAddress> addresses_for_pairing(const CommandContext& context, std::uint16_t port) {
    auto adapters = context.services.adapters();
    // When the adapters can't be read, the window gets an empty address list and the rest of the
    // state still goes out.
    if (!adapters) return {};
    return pairing_addresses(*adapters, port);
}

}  // namespace

nlohmann::ordered_json get_state(const CommandContext& context) {
    const CommandDeps& deps = context.deps;
    // One snapshot serves the settings fields, devices, email and port, so they agree with each
    // other even if a save lands meanwhile.
    const Settings s = deps.settings->snapshot();
    const LiveValues live = {{"bridge_status", deps.bridge->status()},
                             {"chats_dir", shown_path(chats_dir(*deps.settings))}};
    nlohmann::ordered_json out;
    add_shown_settings(out, s, live);
    out["devices"] = verified_phones(s);
    out["chatgpt_email"] = chatgpt_email(s);
    out["addresses"] = pairing_addresses_json(addresses_for_pairing(context, s.port));
    // The scheduler is asked only when the setting is off: a task that
    // exists anyway counts as on.
    const bool keep_running = s.keep_running || context.services.task_exists();
    out["server"] = deps.server->status();
    out["models"] = models_json(deps.models->list());
    out["backends"] = backends_json(deps.models->backend_statuses());
    const auto* autostart = context.shell.autostart();
    // Without an autostart object this reads false, the same as one that is switched off.
    out["autostart"] = autostart != nullptr && autostart->is_enabled();
    out["keep_running"] = keep_running;
    out["version"] = current_version();
    // The window words what this system does (its autostart, its firewall)
    // and shows where files from other PCs land.
    out["system"] = platform::system_name();
    out["inbox_dir"] = shown_path(inbox_dir());
    return out;
}

Result<void> save_settings(const CommandContext& context, const Patch& patch) {
    if (auto refused = form_refusal(patch)) return fail(std::string(*refused));
    SettingsStore& settings = *context.deps.settings;
    // Taken before the commit: the restarts come from comparing these values with the form, and
    // afterwards the store would already hold the new ones.
    const Settings old = settings.snapshot();
    const Settings form = tidied_form(patch);
    const Restart restarts = restarts_for(old, form);

    // Unsaved, nothing of the form is in force and nothing restarts.
    if (!settings.commit([&](Settings& s) { apply_form(form, s); }))
        return fail(settings_not_saved_text("they are as they were"));

    // Runs after the commit, so a part that reads the store as it restarts finds the new values.
    // One form can need several restarts.
    for (Restart restart : k_restarts)
        if (needs(restarts, restart)) run_restart(context, restart);
    // Not waited for: the save returns success while the refresh may still be running, and an
    // exception from it reaches only the error output, under this name.
    spawn_task(context.runtime.executor(), context.services.refresh_models(context.deps.backends), "refresh_model_list");
    return {};
}

std::string pair_qr(const Endpoints& endpoints, const SettingsStore& settings) {
    return render_qr_svg(pairing_link(endpoints, settings.snapshot()));
}

void add_state_commands(CommandTable& table) {
    add_in_place(table, "get_state", [](const CommandContext& c, const CommandCall&) -> Result<nlohmann::ordered_json> {
        return get_state(c);
    });
    add_in_place(table, "save_settings", [](const CommandContext& c, const CommandCall& call) -> Result<nlohmann::ordered_json> {
        // A patch that can't be read ends the command here, before any setting is touched.
        auto patch = arg_record<Patch>(call, "patch", read_patch);
        if (!patch) return tl::unexpected(patch.error());
        auto saved = save_settings(c, *patch);
        if (!saved) return tl::unexpected(saved.error());
        return nullptr;
    });
    add_in_place(table, "pair_qr", [](const CommandContext& c, const CommandCall&) -> Result<nlohmann::ordered_json> {
        return pair_qr(*c.deps.endpoints, *c.deps.settings);
    });
}

}  // namespace orvel
