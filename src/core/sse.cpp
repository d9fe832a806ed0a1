/*
 * Cuts a byte stream into lines that may span several calls and gathers the payloads of its data
 * lines. take() collects a line in m_partial and hands it to finish_line() once its line feed has
 * come. m_skipping outlives a call, so an oversized line stays dropped across pieces.
 */
#include "core/sse.hpp"

#include "core/text.hpp"

namespace orvel {

std::vector<std::string> SseDataLines::take(std::string_view piece) {
    std::vector<std::string> payloads;
    while (!piece.empty()) {
        const std::size_t feed = piece.find('\n');
        const std::string_view part = piece.substr(0, feed);
        // Tested before appending, so m_partial never outgrows the limit; a line of exactly
        // m_limit bytes still passes.
        if (!m_skipping && m_partial.size() + part.size() > m_limit) {
            m_skipping = true;
            ++m_skipped;
            forget_partial();
        }
        if (!m_skipping) m_partial.append(part);
        if (feed == std::string_view::npos) break;
        if (!m_skipping) finish_line(payloads);
        m_skipping = false;
        forget_partial();
        piece.remove_prefix(feed + 1);
    }
    return payloads;
}

void SseDataLines::forget_partial() {
    // A long line's room isn't kept for the rest of a stream of short ones.
    constexpr std::size_t k_kept_room = 64 * 1024;
    if (m_partial.capacity() > k_kept_room)
        std::string().swap(m_partial);
    else
        m_partial.clear();
}

void SseDataLines::finish_line(std::vector<std::string>& payloads) {
    // Trimming also takes off the carriage return of a CRLF line end.
    std::string line = trim(decode_lossy(m_partial));
    if (line.size() < 5 || line.compare(0, 5, "data:") != 0) return;
    std::string payload = trim(std::string_view(line).substr(5));
    if (!payload.empty() && payload != "[DONE]") payloads.push_back(std::move(payload));
}

}  // namespace orvel
