#include "desktop/claude_desktop/memory.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace orvel::desktop {

void CalledBackMessages::record(std::string_view text, std::int64_t now_ms) {
    CancelledMessage entry{trim(text), now_ms};
    m_entries.with([&](std::vector<CancelledMessage>& entries) {
        std::erase_if(entries, [&](const CancelledMessage& e) { return now_ms - e.at >= k_called_back_ms; });
        entries.push_back(std::move(entry));
    });
}

bool CalledBackMessages::take(std::string_view message) {
    const std::string wanted = trim(message);
    return m_entries.with([&](std::vector<CancelledMessage>& entries) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const CancelledMessage& e) { return !e.text.empty() && e.text == wanted; });
        if (found == entries.end()) return false;
        entries.erase(found);
        return true;
    });
}

void UsageMemory::store(std::string text, std::int64_t now_ms) {
    m_last.with([&](std::optional<ClaudeUsage>& last) { last = ClaudeUsage{std::move(text), now_ms}; });
}

std::optional<ClaudeUsage> UsageMemory::last() const { return m_last.copy(); }

}  // namespace orvel::desktop
