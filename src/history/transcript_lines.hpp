#pragma once
// One line of a Claude Code transcript, reduced to what the reader uses.
// Transcripts grow to tens of megabytes and are read while Claude Code writes
// them, so lines are parsed with a fast validating parser, and the reader
// looks at the parsed line in place (transcript_view.hpp) rather than copying
// its content into a JSON value of our own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel {

enum class LineKind {
    user,       // the person's line, or a prompt Claude Code queued for them
    assistant,  // Claude's line in the main conversation
    sidechain,  // a line of an agent that Claude started
};

struct TranscriptLineView;

struct TranscriptLine {
    LineKind kind = LineKind::user;
    std::string role;  // "user" or "assistant"
    std::string at;    // "timestamp" as written; empty when not a text
    std::string cwd;
    std::optional<std::string> model;  // message.model when a text
    nlohmann::json content;            // message.content, or a queued prompt
    std::uint64_t tokens = 0;          // the usage counters added up
};

// The line from a JSON value; none when the reader skips it (not an object,
// a meta line, another type).
std::optional<TranscriptLine> transcript_line_from_json(const nlohmann::json& value);

// Parses lines one after another with buffers kept between them.
class TranscriptLineParser {
public:
    // Bytes that must be readable after every line handed to `parse`.
    static constexpr std::size_t k_padding = 64;

    TranscriptLineParser();
    ~TranscriptLineParser();
    TranscriptLineParser(const TranscriptLineParser&) = delete;
    TranscriptLineParser& operator=(const TranscriptLineParser&) = delete;

    // The line as `transcript_line_from_json` gives it. Invalid UTF-8 is read
    // as U+FFFD; a line that isn't JSON gives none. `line` must be followed by
    // k_padding readable bytes (their values don't matter).
    std::optional<TranscriptLine> parse(std::string_view line);
    // The same line as views into the parser, valid until the next call.
    std::optional<TranscriptLineView> parse_view(std::string_view line);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvel
