#pragma once
// The desktop's clipboard: text (kept out of clipboard history and clipboard
// monitors when the program puts it there) and files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

inline constexpr std::string_view k_text_not_placed = "Could not place the specified text to the clipboard";
inline constexpr std::string_view k_exclusion_not_set = "Failed to exclude data from clipboard monitoring";

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard with `text`, marked for clipboard monitors to
    // ignore. Fails with the facility's text, or one of the two above.
    virtual Result<void> set_text_unmonitored(std::string_view text) = 0;
    // The clipboard's text up to its first zero character; nothing when it
    // holds no text or can't be read.
    virtual std::optional<std::string> read_text() = 0;
    // Replaces the clipboard with a list of files, as a file manager's copy does.
    virtual Result<void> set_files(const std::vector<std::filesystem::path>& files) = 0;
};

}  // namespace orvel::platform
