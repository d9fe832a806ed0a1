/*
 * Feeds server-sent event text to SseDataLines in pieces cut at arbitrary places and checks the
 * payloads of its "data:" lines. take() returns the payloads whose line feed has arrived, and
 * partial() shows the unfinished line kept for the next call, so the order of calls on one object
 * matters. The last test sets a byte limit, past which a line is dropped up to its line feed and
 * counted by skipped().
 */
#include <gtest/gtest.h>

#include "core/sse.hpp"

namespace orvel {
namespace {

using Lines = std::vector<std::string>;

TEST(SseDataLines, WholeAndSplitLines) {
    SseDataLines lines;
    EXPECT_EQ(lines.take("data: {\"a\""), Lines{});
    // Completes the line begun above: {"a" and :1} join to {"a":1}, without the carriage return.
    // The blank after "data:" is optional.
    EXPECT_EQ(lines.take(":1}\r\n\r\ndata:{\"b\":2}\n"), (Lines{"{\"a\":1}", "{\"b\":2}"}));
    EXPECT_TRUE(lines.partial().empty());
    EXPECT_EQ(lines.take("event: x\nid: 3\n: comment\n\ndata:\ndata:[DONE]\ndata: [DONE]\n"), Lines{});
    EXPECT_EQ(lines.take("data: one\ndata: two\n\n"), (Lines{"one", "two"}));
    EXPECT_EQ(lines.take("data: tail"), Lines{});
    EXPECT_EQ(lines.partial(), "data: tail");
}

TEST(SseDataLines, MultiByteCharacterSplitAcrossPieces) {
    SseDataLines lines;
    // "é" is C3 A9: the first piece ends between its two bytes.
    EXPECT_EQ(lines.take("data: caf\xC3"), Lines{});
    // Decoding has to wait for the whole line; done piece by piece, the lone C3 would already have
    // become U+FFFD.
    EXPECT_EQ(lines.take("\xA9\n"), Lines{"caf\xC3\xA9"});
    // Invalid bytes inside a whole line are replaced, not passed on.
    EXPECT_EQ(lines.take("data: a\xFF" "b\n"), Lines{"a\uFFFD" "b"});
}

TEST(SseDataLines, ALineWithoutAnEndHoldsNoMoreThanTheLimit) {
    // A limit of 20 bytes: "data: " and fourteen more.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Lines payloads;
    };
    // 36 bytes, cut below into 10, 15 and the rest: 10 are held, 25 pass the limit of 20.
    const std::string long_line = "data: " + std::string(30, 'x');
    const Case cases[] = {
        {"exactly the limit is kept", {"data: 12345678901234\n"}, {"12345678901234"}},
        {"one byte over is skipped", {"data: 123456789012345\ndata: next\n"}, {"next"}},
        {"skipped across pieces, the next line read",
         {long_line.substr(0, 10), long_line.substr(10, 15), long_line.substr(25) + "\ndata: a\n"},
         {"a"}},
        {"a line feed ends the skipping in the same piece", {long_line + "\ndata: b\n" + long_line + "\ndata: c\n"},
         {"b", "c"}},
    };
    for (const auto& c : cases) {
        SseDataLines lines(20);
        Lines got;
        std::size_t most_held = 0;
        for (const auto& piece : c.pieces) {
            for (auto& payload : lines.take(piece)) got.push_back(std::move(payload));
            most_held = std::max(most_held, lines.partial().size());
        }
        EXPECT_EQ(got, c.payloads) << c.name;
        EXPECT_LE(most_held, 20u) << c.name;
    }

    // An endless line, a megabyte at a time: nothing of it is held.
    SseDataLines endless(1024);
    const std::string megabyte(1024 * 1024, 'z');
    EXPECT_EQ(endless.take("data: "), Lines{});
    for (int i = 0; i < 8; ++i) EXPECT_EQ(endless.take(megabyte), Lines{});
    EXPECT_TRUE(endless.partial().empty());
    // Counts lines, not pieces: eight megabytes without a line feed are one skipped line.
    EXPECT_EQ(endless.skipped(), 1u);
    EXPECT_EQ(endless.take("\ndata: after\n"), Lines{"after"});
}

}  // namespace
}  // namespace orvel
