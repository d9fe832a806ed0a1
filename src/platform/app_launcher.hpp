#pragma once
// Starting another installed program: as an app package by its application
// id, or from its program file.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

class AppLauncher {
public:
    virtual ~AppLauncher() = default;
    // The application id of the first installed package whose name matches
    // `pattern` (wildcards "*"); the empty text when none does. Fails only
    // when the lookup itself can't run.
    virtual Result<std::string> find_package_app(std::string_view pattern) = 0;
    // Starts a package's application; its exit is not awaited.
    virtual Result<void> launch_app(std::string_view app_id) = 0;
    virtual std::optional<std::string> environment(std::string_view name) = 0;
    // Whether a file's metadata can be read.
    virtual bool exists(const std::string& path) = 0;
    // Starts a program file with no arguments; it is not tracked.
    virtual Result<void> start_program(const std::string& path) = 0;
    // Runs a PowerShell script without a window, with no profile and the
    // execution policy bypassed, and waits for its end; its output and exit
    // code aren't looked at. Fails only when PowerShell can't be started.
    virtual Result<void> run_start_script(const std::string& script) = 0;
};

}  // namespace orvel::platform
