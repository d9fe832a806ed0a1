/*
 * Keeps repeated phone messages out by remembering each accepted id for a limited time.
 */
#include "app/typed_messages.hpp"

namespace orvel {

bool TypedMessages::accept(const std::string& id, std::int64_t now_ms) {
    return m_accepted.with([&](std::unordered_map<std::string, std::int64_t>& accepted) {
        std::erase_if(accepted, [&](const auto& entry) { return now_ms - entry.second >= k_typed_message_ms; });
        // A repeat leaves the first time in place, so it doesn't prolong the block.
        return accepted.try_emplace(id, now_ms).second;
    });
}

void TypedMessages::forget(const std::string& id) {
    m_accepted.with([&](std::unordered_map<std::string, std::int64_t>& accepted) { accepted.erase(id); });
}

}  // namespace orvel
