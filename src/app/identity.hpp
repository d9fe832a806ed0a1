#pragma once
// identity.json: this PC's id and secret at the relay and the phones' access
// code, kept beside settings.json so that a lost settings file doesn't cost
// the PC its place at the relay.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel {

namespace platform { class SecretProtector; }
struct Settings;

inline constexpr std::string_view k_identity_file = "identity.json";

// Field order is the key order of identity.json.
struct Identity {
    std::string pc_id;
    std::string pc_secret;    // secret
    std::string access_code;  // secret

    bool operator==(const Identity&) const = default;
};

// Reads identity.json text: one object holding the three keys as texts.
// White space may stand around it; other keys are skipped with their values;
// a repeated key, a missing key or a value that isn't text fails the read.
// Protected secrets are opened with `secrets`; plain ones are read as they are.
Result<Identity> parse_identity(std::string_view text, const platform::SecretProtector& secrets);

// The exact text of identity.json, secrets protected; fails rather than write
// a secret in the clear.
Result<std::string> identity_file_text(const Identity& identity, const platform::SecretProtector& secrets);

Result<Identity> read_identity(const std::filesystem::path& path, const platform::SecretProtector& secrets);
// Creates missing parent folders; the file is readable by the user alone.
[[nodiscard]] Result<void> write_identity(const std::filesystem::path& path, const Identity& identity,
                            const platform::SecretProtector& secrets);

// The start's identity step. A readable file with a PC id gives the settings
// its PC id and PC secret, and its access code when the settings have none;
// any other file (missing, unreadable, no PC id) is written afresh from the
// settings. A failed write is left for the next start to try again.
void apply_identity_file(const std::filesystem::path& path, Settings& settings,
                         const platform::SecretProtector& secrets);

}  // namespace orvel
