/*
 * Stamps ids with a millisecond that never goes back: times 1000, 1000, 999 give 1000, 1000-2,
 * 1000-3.
 */
#include "core/stamped_ids.hpp"

#include <fmt/format.h>

namespace orvel {

std::string StampedIds::next(std::string_view prefix, std::int64_t ms) {
    if (ms > m_last_ms || m_repeats == 0) {
        m_last_ms = ms;
        m_repeats = 1;
        return fmt::format("{}{}", prefix, ms);
    }
    return fmt::format("{}{}-{}", prefix, m_last_ms, ++m_repeats);
}

}  // namespace orvel
