#include <gtest/gtest.h>

#include "core/sse.hpp"

namespace orvel {
namespace {

using Lines = std::vector<std::string>;

TEST(SseDataLines, WholeAndSplitLines) {
    std::string buf;
    EXPECT_EQ(sse_data_lines(buf, "data: {\"a\""), Lines{});
    EXPECT_EQ(sse_data_lines(buf, ":1}\r\n\r\ndata:{\"b\":2}\n"), (Lines{"{\"a\":1}", "{\"b\":2}"}));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(sse_data_lines(buf, "event: x\nid: 3\n: comment\n\ndata:\ndata:[DONE]\ndata: [DONE]\n"), Lines{});
    EXPECT_EQ(sse_data_lines(buf, "data: one\ndata: two\n\n"), (Lines{"one", "two"}));
    EXPECT_EQ(sse_data_lines(buf, "data: tail"), Lines{});
    EXPECT_EQ(buf, "data: tail");
}

TEST(SseDataLines, MultiByteCharacterSplitAcrossPieces) {
    std::string buf;
    // "é" is C3 A9: the first piece ends between its two bytes.
    EXPECT_EQ(sse_data_lines(buf, "data: caf\xC3"), Lines{});
    EXPECT_EQ(sse_data_lines(buf, "\xA9\n"), Lines{"caf\xC3\xA9"});
    // Invalid bytes inside a whole line are replaced, not passed on.
    EXPECT_EQ(sse_data_lines(buf, "data: a\xFF" "b\n"), Lines{"a\uFFFD" "b"});
}

}  // namespace
}  // namespace orvel
