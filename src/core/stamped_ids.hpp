#pragma once
// Ids made of a prefix and the millisecond they were made in, kept unique when
// several come in one millisecond (or the clock goes back).

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel {

// Not thread-safe: keep it under the lock of the list whose ids it makes.
class StampedIds {
public:
    // "{prefix}{ms}"; while `ms` is not later than the last one, the last
    // one's millisecond with "-2", "-3", … added.
    std::string next(std::string_view prefix, std::int64_t ms);

private:
    std::int64_t m_last_ms = 0;
    int m_repeats = 0;
};

}  // namespace orvel
