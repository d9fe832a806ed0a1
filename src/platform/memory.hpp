#pragma once
// The machine's physical memory.

#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace orvel::platform {

struct MemoryStatus {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

Result<MemoryStatus> memory_status();

// Reads the figures out of the text of /proc/meminfo.
Result<MemoryStatus> parse_meminfo(std::string_view text);

}  // namespace orvel::platform
