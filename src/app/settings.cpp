#include "app/settings.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/codes.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "platform/atomic_file.hpp"
#include "platform/secrets.hpp"

namespace orvel {
namespace {

std::string make_pc_secret() { return random_code(32); }

// The format of settings.json. Every key may be missing; the access code, the
// PC id and the PC secret are then made afresh, the rest keep their constant
// defaults. Repeated keys fail in the record and in its nested records only:
// inside the account-name map the last one wins.
const JsonFormat<Settings>& settings_format() {
    static const JsonFormat<Tokens> tokens{MissingKeys::fail,
                                           {
                                               secret_field("access", &Tokens::access),
                                               secret_field("refresh", &Tokens::refresh),
                                               secret_field("id_token", &Tokens::id_token),
                                               text_field("account_id", &Tokens::account_id),
                                               integer_field("expires_at", &Tokens::expires_at),
                                           }};
    static const JsonFormat<Device> device{MissingKeys::fail,
                                           {
                                               text_field("id", &Device::id),
                                               text_field("name", &Device::name),
                                               text_field("token_hash", &Device::token_hash),
                                               integer_field("added", &Device::added),
                                               integer_field("last_used", &Device::last_used),
                                               // Tokens saved before they knew their device
                                               // lack it: such a token belongs to the first
                                               // device that presents it.
                                               optional_text_field("device", &Device::device),
                                           }};
    using S = Settings;
    static const JsonFormat<Settings> settings{
        MissingKeys::keep_default,
        {
            integer_field("port", &S::port),
            secret_field("access_code", &S::access_code, make_access_code),
            secret_field("openai_key", &S::openai_key),
            text_field("ollama_url", &S::ollama_url),
            flag_field("use_openai", &S::use_openai),
            flag_field("use_ollama", &S::use_ollama),
            flag_field("use_chatgpt", &S::use_chatgpt),
            optional_record_field("chatgpt", &S::chatgpt, tokens),
            text_list_field("disabled", &S::disabled),
            text_list_field("known", &S::known),
            flag_field("use_bridge", &S::use_bridge),
            text_field("bridge_url", &S::bridge_url),
            // Made only when missing: the PC id costs a child process.
            text_field("pc_id", &S::pc_id, machine_pc_id),
            secret_field("pc_secret", &S::pc_secret, make_pc_secret),
            text_field("email", &S::email),
            secret_field("account_token", &S::account_token),
            text_field("account_email", &S::account_email),
            flag_field("keep_running", &S::keep_running),
            text_list_field("old_ids", &S::old_ids),
            flag_field("use_claude_desktop", &S::use_claude_desktop),
            text_field("claude_account", &S::claude_account),
            text_map_field("claude_account_names", &S::claude_account_names),
            text_field("claude_reply_dir", &S::claude_reply_dir),
            text_field("claude_cli_dir", &S::claude_cli_dir),
            flag_field("keep_text_copies", &S::keep_text_copies),
            integer_field("claude_click_from_bottom", &S::claude_click_from_bottom),
            flag_field("require_2fa", &S::require_2fa),
            secret_field("totp_secret", &S::totp_secret),
            record_list_field("devices", &S::devices, device),
        }};
    return settings;
}

}  // namespace

Settings default_settings() {
    // What a file without any key reads as: the constant defaults, and the
    // made ones made.
    auto s = read_json_record(Json::object(), settings_format(), "settings");
    ORVEL_CHECK(s);
    return std::move(*s);
}

Result<Settings> parse_settings(std::string_view text, const platform::SecretProtector& secrets) {
    const JsonSecrets sealed(secrets);
    return parse_json_record(text, settings_format(), "settings", &sealed);
}

Result<std::string> settings_file_text(const Settings& s, const platform::SecretProtector& secrets) {
    const JsonSecrets sealed(secrets);
    auto o = write_json_record(s, settings_format(), &sealed);
    if (!o) return tl::unexpected(o.error());
    return dump_pretty(*o);
}

LoadedSettings load_settings(const std::filesystem::path& path, const platform::SecretProtector& secrets) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return {default_settings(), std::nullopt};
    auto text = read_file(path);
    if (text) {
        auto parsed = parse_settings(*text, secrets);
        if (parsed) return {std::move(*parsed), std::nullopt};
    }
    // The defaults are saved right after start; keep what the person had.
    std::filesystem::path kept = path;
    kept += fmt::format(".unreadable-{}", now_ms());
    std::filesystem::rename(path, kept, ec);
    std::string name = path.filename().string();
    std::string problem =
        ec ? fmt::format("{} couldn't be read; started with defaults, and the old file couldn't be kept aside: {}",
                         name, ec.message())
           : fmt::format("{} couldn't be read; started with defaults and kept the old file as {}", name,
                         kept.string());
    return {default_settings(), std::move(problem)};
}

}  // namespace orvel
