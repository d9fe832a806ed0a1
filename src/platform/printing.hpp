#pragma once
// Printing a file on this PC's default printer.

#include <chrono>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace orvel::platform {

enum class PrintFailure {
    not_started,  // the printing program couldn't be started (or isn't there)
    refused,      // it ran and said no, or didn't finish in time
};

struct PrintError {
    PrintFailure kind;
    std::string text;  // the system's or the printing program's own words
};

// Hands the file to the default printer and waits, at most `time_limit`,
// until the system has taken it (not until it is printed). Linux: `lp` from
// CUPS, given the path as an argument of its own.
tl::expected<void, PrintError> print_file(const std::filesystem::path& path, std::chrono::milliseconds time_limit);

}  // namespace orvel::platform
