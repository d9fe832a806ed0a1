#include "app/kept_aside.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/state.hpp"

namespace orvel {

void keep_unreadable_aside(AppState& state, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto kept = path;
    kept += fmt::format(".unreadable-{}", state.clock->now_ms());
    std::error_code ec;
    std::filesystem::rename(path, kept, ec);
    if (ec) state.log().add("err", fmt::format("{} couldn't be read nor kept aside: {}", name, ec.message()));
    else state.log().add("err", fmt::format("{} couldn't be read; kept it as {}", name, kept.string()));
}

}  // namespace orvel
