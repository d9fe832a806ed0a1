#include "desktop/claude_desktop/memory.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "desktop/claude_desktop/attachments.hpp"

namespace orvel::desktop {
namespace {

constexpr std::string_view k_phone_signature = "\n\n(Sent from my phone via Orvel.";

// The characters that end a sentence.
bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026' || c == U'\u3002' || c == U'\uFF01' ||
           c == U'\uFF1F';
}

char32_t last_char(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return next_char(text, at);
}

// The white space at the end of `text` (the start of what follows it) and what is before it.
std::pair<std::string_view, std::string_view> split_trailing_space(std::string_view text) {
    std::size_t cut = text.size();
    while (cut > 0) {
        std::size_t at = cut - 1;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        std::size_t probe = at;
        if (!is_white_space(next_char(text, probe))) break;
        cut = at;
    }
    return {text.substr(0, cut), text.substr(cut)};
}

std::string_view leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        if (!is_white_space(next_char(text, at))) break;
        i = at;
    }
    return text.substr(0, i);
}

// Whether the part of `message` from `start` to `end` begins and ends where
// sentences or lines do.
bool is_whole_sentences(std::string_view message, std::size_t start, std::size_t end, std::string_view part) {
    auto [before, space_before] = split_trailing_space(message.substr(0, start));
    bool starts_well = before.empty() || (!space_before.empty() && (space_before.find('\n') != std::string_view::npos ||
                                                                   ends_sentence(last_char(before))));
    std::string_view after = message.substr(end);
    std::string_view space_after = leading_space(after);
    bool ends_well = after.empty() || (!space_after.empty() && (space_after.find('\n') != std::string_view::npos ||
                                                               ends_sentence(last_char(part))));
    return starts_well && ends_well;
}

}  // namespace

std::string written_words(std::string_view message) {
    std::size_t cut = message.find(k_phone_signature);
    if (cut != std::string_view::npos) message = message.substr(0, cut);
    std::string note = "\n\n" + std::string(k_saved_file_note);
    cut = message.find(note);
    if (cut != std::string_view::npos) message = message.substr(0, cut);
    // A message of files alone is only their notes.
    if (message.starts_with(k_saved_file_note)) return {};
    return trim(message);
}

bool called_back_matches(std::string_view called, std::string_view message) {
    if (called.empty()) return false;
    if (called == message) return true;
    if (split_white_space(called).size() < k_called_back_part_words) return false;
    for (std::size_t at = message.find(called); at != std::string_view::npos; at = message.find(called, at + 1))
        if (is_whole_sentences(message, at, at + called.size(), called)) return true;
    return false;
}

void CalledBackMessages::record(std::string_view text, std::int64_t now_ms) {
    CancelledMessage entry{written_words(text), now_ms};
    m_entries.with([&](std::vector<CancelledMessage>& entries) {
        std::erase_if(entries, [&](const CancelledMessage& e) { return now_ms - e.at >= k_called_back_ms; });
        entries.push_back(std::move(entry));
    });
}

bool CalledBackMessages::take(std::string_view message) {
    const std::string written = written_words(message);
    return m_entries.with([&](std::vector<CancelledMessage>& entries) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const CancelledMessage& e) { return called_back_matches(e.text, written); });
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
