#include "commands/state_commands.hpp"

#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"
#include "app/orvel_folders.hpp"
#include "backends/chatgpt/token.hpp"
#include "history/text_copies.hpp"
#include "links/bridge.hpp"
#include "update/version.hpp"
#include "commands/pairing.hpp"
#include "commands/qr_svg.hpp"

namespace orvel {
namespace {

// The Patch fields in declaration order, read by one table for both forms.
struct PatchField {
    std::string_view name;
    std::variant<std::uint16_t Patch::*, std::string Patch::*, bool Patch::*> member;
    bool required = true;
};

const std::vector<PatchField>& patch_fields() {
    static const std::vector<PatchField> fields = {
        {"port", &Patch::port},
        {"openai_key", &Patch::openai_key},
        {"ollama_url", &Patch::ollama_url},
        {"use_openai", &Patch::use_openai},
        {"use_ollama", &Patch::use_ollama},
        {"use_chatgpt", &Patch::use_chatgpt},
        {"use_bridge", &Patch::use_bridge},
        {"bridge_url", &Patch::bridge_url},
        {"use_claude_desktop", &Patch::use_claude_desktop},
        {"claude_reply_dir", &Patch::claude_reply_dir},
        {"claude_cli_dir", &Patch::claude_cli_dir, false},
        {"keep_text_copies", &Patch::keep_text_copies},
    };
    return fields;
}

Result<void> read_field(Patch& patch, const PatchField& field, const nlohmann::json& v) {
    if (auto port = std::get_if<std::uint16_t Patch::*>(&field.member)) {
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= 65535) {
            patch.*(*port) = static_cast<std::uint16_t>(v.get<std::uint64_t>());
            return {};
        }
        if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u16", json_value_description(v)));
        return fail(invalid_type(v, "u16"));
    }
    if (auto text = std::get_if<std::string Patch::*>(&field.member)) {
        if (!v.is_string()) return fail(invalid_type(v, "a string"));
        patch.*(*text) = v.get<std::string>();
        return {};
    }
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    patch.*std::get<bool Patch::*>(field.member) = v.get<bool>();
    return {};
}

std::string path_text(const std::filesystem::path& path) { return decode_lossy(path.string()); }

// Trimmed, then every "/" at the end removed.
std::string without_trailing_slashes(std::string_view text) {
    std::string out = trim(text);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

nlohmann::json chatgpt_email(const Settings& settings) {
    // The Codex file is read only when this PC holds no sign-in of its own.
    if (settings.chatgpt) return id_token_email(settings.chatgpt->id_token);
    if (auto email = codex_email()) return *email;
    return nullptr;
}

nlohmann::ordered_json verified_phones(const Settings& settings) {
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

std::vector<PairingAddress> addresses_for_pairing(const CommandContext& context, std::uint16_t port) {
    auto adapters = context.services.adapters();
    if (!adapters) return {};
    return pairing_addresses(*adapters, port);
}

}  // namespace

Result<Patch> read_patch(const nlohmann::json& value) {
    const auto& fields = patch_fields();
    Patch patch;
    if (value.is_array()) {
        if (value.size() != fields.size())
            return fail(fmt::format("invalid length {}, expected struct Patch with {} elements", value.size(),
                                    fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto read = read_field(patch, fields[i], value[i]);
            if (!read) return tl::unexpected(read.error());
        }
        return patch;
    }
    if (!value.is_object()) return fail(invalid_type(value, "struct Patch"));
    for (const auto& field : fields) {
        auto found = value.find(field.name);
        if (found == value.end()) {
            if (field.required) return fail(fmt::format("missing field `{}`", field.name));
            continue;
        }
        auto read = read_field(patch, field, *found);
        if (!read) return tl::unexpected(read.error());
    }
    return patch;
}

nlohmann::ordered_json get_state(const CommandContext& context) {
    AppState& state = *context.state;
    const Settings s = state.settings().snapshot();
    const std::string bridge_status = state.bridge().status();
    nlohmann::ordered_json out;
    out["port"] = s.port;
    out["access_code"] = s.access_code;
    out["openai_key"] = s.openai_key;
    out["ollama_url"] = s.ollama_url;
    out["use_openai"] = s.use_openai;
    out["use_ollama"] = s.use_ollama;
    out["use_chatgpt"] = s.use_chatgpt;
    out["use_bridge"] = s.use_bridge;
    out["bridge_url"] = s.bridge_url;
    out["bridge_status"] = bridge_status;
    out["pc_id"] = s.pc_id;
    out["email"] = s.email;
    out["account_email"] = s.account_email;
    out["use_claude_desktop"] = s.use_claude_desktop;
    out["claude_reply_dir"] = path_text(attachments_dir(s.claude_reply_dir));
    out["claude_cli_dir"] = s.claude_cli_dir;
    out["keep_text_copies"] = s.keep_text_copies;
    out["chats_dir"] = path_text(chats_dir(state));
    out["require_2fa"] = s.require_2fa;
    out["devices"] = verified_phones(s);
    out["chatgpt_email"] = chatgpt_email(s);
    out["addresses"] = pairing_addresses_json(addresses_for_pairing(context, s.port));
    // The scheduler is asked only when the setting is off: a task that
    // exists anyway counts as on.
    const bool keep_running = s.keep_running || context.services.task_exists();
    out["server"] = state.server().status();
    out["models"] = models_json(state.models().list());
    out["backends"] = backends_json(state.models().backend_statuses());
    const auto* autostart = context.shell.autostart();
    out["autostart"] = autostart != nullptr && autostart->is_enabled();
    out["keep_running"] = keep_running;
    out["version"] = current_version();
    return out;
}

Result<void> save_settings(const CommandContext& context, const Patch& patch) {
    if (patch.port < 1024) return fail(std::string(k_port_range_text));
    AppState& state = *context.state;
    const Settings old = state.settings().snapshot();
    std::string bridge_url = without_trailing_slashes(patch.bridge_url);
    if (bridge_url.empty()) bridge_url = Settings{}.bridge_url;
    const bool bridge_changed = patch.use_bridge != old.use_bridge || bridge_url != old.bridge_url;

    // A failed save is logged by the store and not reported here: the new
    // values are in force in memory either way.
    (void)state.settings().change([&](Settings& s) {
        s.port = patch.port;
        s.openai_key = trim(patch.openai_key);
        s.ollama_url = without_trailing_slashes(patch.ollama_url);
        if (s.ollama_url.empty()) s.ollama_url = std::string(k_default_ollama_url);
        s.use_openai = patch.use_openai;
        s.use_ollama = patch.use_ollama;
        s.use_chatgpt = patch.use_chatgpt;
        s.use_bridge = patch.use_bridge;
        s.bridge_url = bridge_url;
        s.use_claude_desktop = patch.use_claude_desktop;
        s.claude_reply_dir = trim(patch.claude_reply_dir);
        s.claude_cli_dir = trim(patch.claude_cli_dir);
        s.keep_text_copies = patch.keep_text_copies;
    });

    if (patch.port != old.port && context.services.restart_server) context.services.restart_server();
    if (bridge_changed) {
        if (context.services.restart_bridge) context.services.restart_bridge();
        else restart_bridge(context.state, context.runtime.executor());
    }
    spawn_task(context.runtime.executor(), context.services.refresh_models(context.state), "refresh_model_list");
    return {};
}

std::string pair_qr(const AppState& state) {
    return render_qr_svg(pairing_link(state.endpoints, state.settings().snapshot()));
}

void add_state_commands(CommandTable& table) {
    add_in_place(table, "get_state", [](const CommandContext& c, const CommandCall&) -> Result<nlohmann::ordered_json> {
        return get_state(c);
    });
    add_in_place(table, "save_settings", [](const CommandContext& c, const CommandCall& call) -> Result<nlohmann::ordered_json> {
        auto patch = arg_record<Patch>(call, "patch", read_patch);
        if (!patch) return tl::unexpected(patch.error());
        auto saved = save_settings(c, *patch);
        if (!saved) return tl::unexpected(saved.error());
        return nullptr;
    });
    add_in_place(table, "pair_qr", [](const CommandContext& c, const CommandCall&) -> Result<nlohmann::ordered_json> {
        return pair_qr(*c.state);
    });
}

}  // namespace orvel
