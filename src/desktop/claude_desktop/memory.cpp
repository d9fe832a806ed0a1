/*
 * Reduces messages to the words the person wrote, and keeps call-backs waiting for their message
 * along with the latest usage text. `record` and `take` both pass their text through
 * `written_words`, so `called_back_matches` compares like with like. Each of the two stores sits
 * in a `Guarded` value and is reached through its `with` or `copy`.
 */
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
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character.
    // In a six-byte text ending in U+3002, `at` goes from 5 to 3.
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return next_char(text, at);
}

// Whether the part of `message` (trimmed) from `start` to `end` begins and
// ends where sentences or lines do.
bool is_whole_sentences(std::string_view message, std::size_t start, std::size_t end) {
    // The message has no white space at its ends, so trimming what comes
    // before the part takes only the white space just before it, and
    // trimming what follows only the white space just after it.
    std::string_view before = message.substr(0, start);
    const std::string before_words = trim(before);
    std::string_view space_before = before.substr(before_words.size());
    std::string_view after = message.substr(end);
    std::string_view space_after = after.substr(0, after.size() - trim(after).size());
    auto breaks_line = [](std::string_view space) { return space.find('\n') != std::string_view::npos; };
    // In "Hi Bob. Send it now" the part "Send it now" starts well: the words before it end in "."
    // and a space follows them. In "v2.Send it now" no space parts them, so it doesn't.
    bool starts_well = before_words.empty() ||
                       (!space_before.empty() && (breaks_line(space_before) || ends_sentence(last_char(before_words))));
    std::string_view part = message.substr(start, end - start);
    // The closing mark must belong to the part. In "Send it now. Thanks", "Send it now." passes,
    // but "Send it now" fails because "." comes straight after it.
    bool ends_well =
        after.empty() || (!space_after.empty() && (breaks_line(space_after) || ends_sentence(last_char(part))));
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

bool called_back_matches(std::string_view called_text, std::string_view message_text) {
    const std::string called = trim(called_text);
    const std::string message = trim(message_text);
    if (called.empty()) return false;
    if (called == message) return true;
    // Tested after equality, so "Stop" still matches a message that is just "Stop", but not "Stop.
    // Then go on".
    if (split_white_space(called).size() < k_called_back_part_words) return false;
    // Goes on past a hit in mid-sentence, since a later occurrence may stand as a sentence of its
    // own.
    for (std::size_t at = message.find(called); at != std::string::npos; at = message.find(called, at + 1))
        if (is_whole_sentences(message, at, at + called.size())) return true;
    return false;
}

void CalledBackMessages::record(std::string_view text, std::int64_t now_ms) {
    CancelledMessage entry{written_words(text), now_ms};
    m_entries.with([&](std::vector<CancelledMessage>& entries) {
        // An entry recorded at 1,000 is dropped once `now_ms` reaches 601,000.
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
        // One call-back stops one message; the same text recorded twice can stop two.
        entries.erase(found);
        return true;
    });
}

void UsageMemory::store(std::string text, std::int64_t now_ms) {
    m_last.with([&](std::optional<ClaudeUsage>& last) { last = ClaudeUsage{std::move(text), now_ms}; });
}

std::optional<ClaudeUsage> UsageMemory::last() const { return m_last.copy(); }

}  // namespace orvel::desktop
