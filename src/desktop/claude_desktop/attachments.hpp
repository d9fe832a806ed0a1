#pragma once
// The pictures and files that come with a phone message for Claude Desktop,
// saved in the attachments folder: pictures and files Claude Desktop can take
// are pasted into the message box as files, the others are only named in the
// typed text.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::desktop {

inline constexpr std::size_t k_attachment_name_bytes = 120;
// What starts the line naming each saved file in the typed text.
inline constexpr std::string_view k_saved_file_note = "Sent from the phone, saved on this PC: ";

struct SavedAttachments {
    std::vector<std::filesystem::path> pasted;  // pictures and pasteable files, in part order
    std::vector<std::filesystem::path> saved;   // every other file
};

// Whether a file named so is pasted into Claude Desktop (its extension,
// lower-cased, is one of the 22 it reads).
bool is_pasteable(std::string_view file_name);

// The phone's file name as a plain name inside one folder: the nine
// characters Windows refuses become "_", control characters go, no ".." is
// left, a device name gets "_" in front, at most `k_attachment_name_bytes`
// bytes (the extension kept); "document.pdf" for an empty name.
std::string safe_file_name(std::string_view name);

// Saves the parts of a message's `content` (an array of parts; anything else
// has none) under `folder`. Parts that don't decode or can't be written are
// skipped. Each file is created new (never over another) and readable by
// this user only.
SavedAttachments save_attachments(const nlohmann::json& content, const std::filesystem::path& folder);

// The text to type: the message, then a line per saved (not pasted) file.
std::string text_with_notes(const std::string& text, const std::vector<std::filesystem::path>& saved);

}  // namespace orvel::desktop
