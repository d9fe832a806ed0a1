#pragma once
// Starting the program when the user logs in: an XDG autostart entry in
// ~/.config/autostart that runs this executable with fixed arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvel::platform {

class Autostart {
public:
    // `entry_name` names the entry file, `display_name` is what session
    // settings show, `args` follow the executable on every start.
    Autostart(std::string entry_name, std::string display_name, std::vector<std::string> args);

    Result<void> enable() const;
    Result<void> disable() const;
    bool is_enabled() const;

    std::filesystem::path entry_path() const;

private:
    std::string m_entry_name;
    std::string m_display_name;
    std::vector<std::string> m_args;
};

// The text of an autostart entry that runs `argv`. Fails for an argument that
// an entry can't carry (a line break).
Result<std::string> autostart_entry_text(const std::string& display_name, const std::vector<std::string>& argv);

}  // namespace orvel::platform
