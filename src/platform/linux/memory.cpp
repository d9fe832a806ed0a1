/*
 * Gets the machine's total and available memory in bytes from /proc/meminfo, with the parsing kept
 * apart from the reading so that it works on any text.
 */
#include "platform/memory.hpp"

#include <optional>
#include <sstream>
#include <string>

#include "core/files.hpp"

namespace orvel::platform {

Result<MemoryStatus> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available;
    std::istringstream in{std::string(text)};
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // A line without a number in second place is passed over.
        if (!(fields >> key >> kib)) continue;
        // Counted in KiB: "MemTotal: 2048 kB" gives 2097152 bytes.
        if (key == "MemTotal:") total = kib * 1024;
        if (key == "MemAvailable:") available = kib * 1024;
    }
    if (!total || !available) return fail("no MemTotal or MemAvailable in /proc/meminfo");
    return MemoryStatus{*total, *available};
}

Result<MemoryStatus> memory_status() {
    auto text = read_file("/proc/meminfo");
    if (!text) return tl::unexpected(text.error());
    return parse_meminfo(*text);
}

}  // namespace orvel::platform
