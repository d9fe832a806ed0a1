#pragma once
// The phone messages that were typed into Claude Desktop, so that a message
// the phone sends twice is typed in only once.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/guarded.hpp"

namespace orvel {

// How long a typed-in phone message id keeps a second copy out.
inline constexpr std::int64_t k_typed_message_ms = 600'000;

// Message ids with the monotonic time each was accepted. Kept in memory for
// the whole run.
class TypedMessages {
public:
    // Drops the ids accepted `k_typed_message_ms` or more before `now_ms`,
    // then takes `id` unless it is still there; one step under the lock, so
    // of two copies that arrive together exactly one is taken. True when taken.
    bool accept(const std::string& id, std::int64_t now_ms);
    // Lets the phone send `id` again (its delivery failed).
    void forget(const std::string& id);

private:
    Guarded<std::unordered_map<std::string, std::int64_t>> m_accepted;
};

}  // namespace orvel
