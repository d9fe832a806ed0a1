#pragma once
// How many files and connections the process may hold open at once. Desktop
// sessions often start programs with a soft limit of 1,024, far below what the
// system allows; the local API needs more to keep serving when some host on
// the network opens connections by the thousand.

#include <cstdint>

#include "core/result.hpp"

namespace orvel::platform {

struct OpenFileLimit {
    std::uint64_t soft = 0;  // in force now
    std::uint64_t hard = 0;  // the most the soft limit may be raised to
};

// Raises the soft limit to the hard one (or to the system's ceiling when the
// hard limit is unlimited) and gives the limits then in force.
Result<OpenFileLimit> raise_open_file_limit();

}  // namespace orvel::platform
