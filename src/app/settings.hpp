#pragma once
// The persisted settings record and settings.json.
//
// The file is read once at start; afterwards the record in the settings store
// (app/settings_store.hpp) is the truth and every change rewrites the whole
// file. Secret values are plain in memory and protected in the file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "app/endpoints.hpp"

namespace orvel {

namespace platform { class SecretProtector; }

inline constexpr std::string_view k_default_ollama_url = "http://localhost:11434";

// The ChatGPT sign-in of this PC.
struct Tokens {
    std::string access;      // secret
    std::string refresh;     // secret
    std::string id_token;    // secret
    std::string account_id;
    std::int64_t expires_at = 0;  // ms since the epoch

    bool operator==(const Tokens&) const = default;
};

// A phone verified with two-step verification. Not the devices-store entry
// (devices::Device), which shares the name in the file formats.
struct Device {
    std::string id;
    std::string name;
    std::string token_hash;  // lower-case hex SHA-256 of the device token
    std::int64_t added = 0;
    std::int64_t last_used = 0;
    // The `x-orvel-device` id of the phone the token belongs to; a token
    // presented by any other device is refused. Empty for a token paired
    // without an id or saved by an earlier version: it then belongs to the
    // first device that presents it.
    std::string device;

    bool operator==(const Device&) const = default;
};

// Field order is the key order of settings.json. A field that the window
// shows or edits also has a row in the window's settings form
// (commands/settings_form.cpp).
struct Settings {
    std::uint16_t port = 8787;
    std::string access_code;  // secret
    std::string openai_key;   // secret
    std::string ollama_url{k_default_ollama_url};
    bool use_openai = true;
    bool use_ollama = true;
    bool use_chatgpt = true;
    std::optional<Tokens> chatgpt;
    std::vector<std::string> disabled;
    std::vector<std::string> known;
    bool use_bridge = true;
    std::string bridge_url = default_endpoints().relay;
    std::string pc_id;
    std::string pc_secret;  // secret
    std::string email;
    std::string account_token;  // secret
    std::string account_email;
    bool keep_running = false;
    std::vector<std::string> old_ids;
    bool use_claude_desktop = true;
    std::string claude_account;
    std::map<std::string, std::string> claude_account_names;
    std::string claude_reply_dir;
    std::string claude_cli_dir;
    bool keep_text_copies = true;
    std::int32_t claude_click_from_bottom = 110;
    bool require_2fa = false;
    std::string totp_secret;  // secret
    std::vector<Device> devices;

    bool operator==(const Settings&) const = default;
};

// Every default, with a new access code, the machine-derived PC id and a new
// 32-character PC secret. Runs a short child process (the machine id).
Settings default_settings();

// Reads settings.json text strictly: a byte-order mark, a repeated key, a
// value of the wrong type, a fraction or exponent in an integer or text after
// the object all fail; unknown keys are skipped; missing keys take defaults.
// Protected secrets are opened with `secrets`; one that can't be opened reads
// as empty.
Result<Settings> parse_settings(std::string_view text, const platform::SecretProtector& secrets);

struct LoadedSettings {
    Settings settings;
    // Set when settings.json existed but couldn't be read: the "err" line to
    // log once the log exists. The old file has been kept aside by then.
    std::optional<std::string> problem;
};

// Never fails: a missing or unreadable file gives the defaults. First the
// file's folder and what it holds are made the user's alone. An existing
// file that can't be read is renamed to "settings.json.unreadable-{ms}" first,
// so the save that follows at start doesn't destroy it.
LoadedSettings load_settings(const std::filesystem::path& path,
                             const platform::SecretProtector& secrets);

// The exact text of settings.json, secrets protected.
Result<std::string> settings_file_text(const Settings& settings,
                                       const platform::SecretProtector& secrets);

}  // namespace orvel
