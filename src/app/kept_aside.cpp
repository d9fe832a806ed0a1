/*
 * Moves a store file that couldn't be read to a new name in its own folder and logs the outcome; a
 * failed rename is logged, not thrown.
 */
#include "app/kept_aside.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/activity_log.hpp"
#include "core/clock.hpp"

namespace orvel {

void keep_unreadable_aside(Clock& clock, ActivityLog& log, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto kept = path;
    // At clock time 5000, "devices.json" becomes "devices.json.unreadable-5000".
    kept += fmt::format(".unreadable-{}", clock.now_ms());
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    if (ec) log.add("err", fmt::format("{} couldn't be read nor kept aside: {}", name, ec.message()));
    else log.add("err", fmt::format("{} couldn't be read; kept it as {}", name, kept.string()));
}

}  // namespace orvel
