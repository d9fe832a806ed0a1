#pragma once
// Server-sent events as upstream APIs send them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// A line longer than this (a picture in one event is a few megabytes) is no
// event of an API we talk to: it is skipped, and nothing of it is held.
inline constexpr std::size_t k_sse_line_limit = 32 * 1024 * 1024;

// The "data:" lines of one event stream, read piece by piece as the network
// cuts it. The partial line at the end of a piece waits for the next one,
// as raw bytes, so a character split between two pieces is joined before it
// is decoded.
class SseDataLines {
public:
    explicit SseDataLines(std::size_t line_limit = k_sse_line_limit) : m_limit(line_limit) {}

    // The payloads of the lines that `piece` completes, in order, trimmed and
    // decoded (never "[DONE]" or an empty one). A line past the limit is
    // dropped as it grows, up to its line feed.
    std::vector<std::string> take(std::string_view piece);

    // The partial line held, empty while one is being skipped.
    const std::string& partial() const { return m_partial; }
    // Lines skipped for their length so far.
    std::size_t skipped() const { return m_skipped; }

private:
    void finish_line(std::vector<std::string>& payloads);
    void forget_partial();

    std::size_t m_limit;
    std::string m_partial;
    bool m_skipping = false;
    std::size_t m_skipped = 0;
};

}  // namespace orvel
