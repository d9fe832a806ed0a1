#pragma once
// The quick commands whose whole work is done on the window's thread: models
// on and off, access code, sign-outs, Google Drive client, activity log,
// start at login, two-step verification, phones and linked PCs, pictures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "commands/context.hpp"
#include "commands/command_table.hpp"

namespace orvel {

// Adds this module's commands to the window's table.
void add_quick_commands(CommandTable& table);

inline constexpr std::string_view k_new_code_line =
    "Made a new access code: phones using the old one are disconnected, and linked PCs must be linked again";
inline constexpr std::string_view k_twofa_start_again = "Start again: click Turn on.";
inline constexpr std::string_view k_twofa_wrong_code =
    "That code doesn't match. Use the newest code for Orvel Desktop in your authenticator app.";
inline constexpr std::string_view k_device_gone = "That device isn't linked any more.";
inline constexpr std::string_view k_device_not_unlinked =
    "Orvel Desktop couldn't save the devices list, so the device is still linked. Make room on the disk and try "
    "again.";

// What a command answers when the settings couldn't be saved, so that the
// change isn't made: `what_stands` says what is as it was.
std::string settings_not_saved_text(std::string_view what_stands);

// The authenticator key URI for this PC's id and a Base32 secret.
std::string otpauth_uri(std::string_view pc_id, std::string_view secret);

// {"secret", "qr_svg"}: a new pending secret and its QR picture.
nlohmann::ordered_json twofa_setup(TwoStepVerification& two_step, const SettingsStore& settings);
Result<void> twofa_enable(TwoStepVerification& two_step, SettingsStore& settings, ActivityLog& log,
                          std::string_view code);

// A picture of the attachments folder as the window lists it.
struct PictureEntry {
    std::string name;
    std::int64_t when = 0;  // last write, Unix milliseconds
    std::uint64_t size = 0;

    bool operator==(const PictureEntry&) const = default;
};

// The pictures directly in `folder` (jpg, jpeg, png, webp, gif in any case),
// newest first; an unreadable folder gives none.
std::vector<PictureEntry> list_pictures(const std::filesystem::path& folder);

}  // namespace orvel
