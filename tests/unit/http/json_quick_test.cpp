// The quick JSON reader gives the very document nlohmann's reader gives, types
// of numbers included, or leaves the text to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "http/json_quick.hpp"

namespace orvel::http {
namespace {

// The document with each value's type written beside it: nlohmann's == holds
// 5 and 5u (and 1.0 and 1) equal, which a caller that asks for the type won't.
std::string typed(const nlohmann::json& doc) {
    std::string out = std::to_string(int(doc.type())) + ":";
    if (doc.is_object()) {
        for (const auto& [key, value] : doc.items()) out += "{" + key + "=" + typed(value) + "}";
    } else if (doc.is_array()) {
        for (const auto& value : doc) out += "[" + typed(value) + "]";
    } else {
        out += doc.dump();
    }
    return out;
}

// How deep the usual reader finds `text` (the outermost container is 1 deep).
std::size_t depth_of(const nlohmann::json& doc) {
    std::size_t inner = 0;
    if (doc.is_structured())
        for (const auto& value : doc) inner = std::max(inner, depth_of(value));
    return doc.is_structured() ? inner + 1 : 0;
}
std::size_t depth_of(const std::string& text) { return depth_of(nlohmann::json::parse(text)); }

TEST(JsonQuick, ReadsWhatNlohmannReadsWithTheSameTypes) {
    // The first seven are plain JSON that the quick reader must read itself.
    const std::string texts[] = {
        R"({"model":"ollama/fast","messages":[{"role":"user","content":"ping"}],"stream":true})",
        R"({"b":1,"a":[1,-2,3.5,1e3,1E-2,0,18446744073709551615,9223372036854775807,-9223372036854775808]})",
        R"({"k":1,"k":2})",
        R"([null,true,false,"",{},[]])",
        R"("caf\u00e9 \n\t\"\\\/ é")",
        "  \r\n 42 \t",
        R"({"deep":[[[[{"x":[{"y":"z"}]}]]]]})",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"({"nul":"a\u0000b"})",
        "1e400",
        "123456789012345678901234567890",
    };
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string& text = texts[i];
        auto quick = read_json_quickly(text, 1000, 128);
        auto usual = nlohmann::json::parse(text, nullptr, false);
        if (usual.is_discarded()) {
            EXPECT_FALSE(quick) << text;
            continue;
        }
        if (!quick) {
            EXPECT_GE(i, 7u) << "left to the usual reader: " << text;
            continue;  // allowed, only slower
        }
        EXPECT_EQ(typed(*quick), typed(usual)) << text;
        EXPECT_EQ(quick->dump(), usual.dump()) << text;
    }
}

TEST(JsonQuick, LeavesFailuresLimitsAndDoubtfulTextsToTheUsualReader) {
    struct Case {
        std::string text;
        std::size_t items, depth;
    };
    const Case cases[] = {
        {"", 100, 8},
        {"{", 100, 8},
        {R"({"a":1,})", 100, 8},
        {R"({"a":1} x)", 100, 8},
        {"[1,2,3]", 3, 8},            // four values
        {R"({"a":1,"b":2})", 4, 8},   // five values and keys
        {"[[[1]]]", 100, 2},          // three deep
        {R"({"a":{"b":[1]}})", 100, 2},
        {"\"\xC3\x28\"", 100, 8},     // not UTF-8
        {"\"a\x01\"", 100, 8},        // a raw control character
        {R"("\ud800")", 100, 8},      // a lone surrogate
        {R"("\uDC00\uD800")", 100, 8},
        {"-0", 100, 8},
        {R"([1,-0.0])", 100, 8},
        {"NaN", 100, 8},
        {"01", 100, 8},
        {"[" + std::string(64 * 1024, ' ') + "]", 100, 8},  // long: simdjson's memory would be many times its size
    };
    for (const auto& c : cases) EXPECT_FALSE(read_json_quickly(c.text, c.items, c.depth)) << c.text;
    // Exactly at the limits is within them.
    EXPECT_TRUE(read_json_quickly("[1,2,3]", 4, 8));
    EXPECT_TRUE(read_json_quickly(R"({"a":1,"b":2})", 5, 8));
    EXPECT_TRUE(read_json_quickly("[[[1]]]", 100, 3));
    EXPECT_TRUE(read_json_quickly(R"({"a":{"b":[1]}})", 100, 3));
}

// A chat's body as its handler reads it: of the messages, the last one from
// the person; everything else as the full document holds it.
TEST(JsonQuick, ASkimmedReadKeepsOneItemAndCountsEveryValue) {
    const JsonSkim skim{"messages", "role", "user"};
    struct Case {
        std::string text, kept;
    };
    const Case cases[] = {
        {R"({"model":"m","stream":true,"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
         R"({"role":"user","content":[{"type":"text","text":"c"}]},{"role":"tool","content":"d"},7]})",
         R"({"messages":[{"content":[{"text":"c","type":"text"}],"role":"user"}],"model":"m","stream":true})"},
        {R"({"messages":[{"role":"assistant","content":"b"},{"role":"user","role":"assistant"}],"n":1})",
         R"({"messages":[],"n":1})"},
        {R"({"messages":[{"role":"user","content":"a"}],"messages":[{"role":"user","content":"z"}]})",
         R"({"messages":[{"content":"z","role":"user"}]})"},
        {R"({"messages":"not a list","m":[1,2]})", R"({"m":[1,2],"messages":"not a list"})"},
        {R"([{"messages":[{"role":"user"},{"role":"user","n":2}]}])", R"([{"messages":[{"role":"user"},{"n":2,"role":"user"}]}])"},
    };
    for (const auto& c : cases) {
        auto doc = read_json_quickly(c.text, 1000, 128, skim);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(doc->dump(), c.kept) << c.text;
        EXPECT_EQ(typed(*doc), typed(nlohmann::json::parse(c.kept))) << c.text;
    }
    // The items left out still count: the same limits as the whole document's.
    const std::string chat = R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":[[1]]}]})";
    // The object, its key and the array; 5 values and keys in the first item, 7 in the second.
    const std::size_t values = 3 + 5 + 7;
    EXPECT_FALSE(read_json_quickly(chat, values - 1, 128, skim));
    EXPECT_TRUE(read_json_quickly(chat, values, 128, skim));
    EXPECT_TRUE(read_json_quickly(chat, values, 128));
    EXPECT_FALSE(read_json_quickly(chat, values - 1, 128));
    EXPECT_FALSE(read_json_quickly(chat, 1000, 4, skim)) << "the left-out answer is five deep";
    EXPECT_TRUE(read_json_quickly(chat, 1000, 5, skim));
    EXPECT_FALSE(read_json_quickly("{\"messages\":[-0]}", 1000, 128, skim)) << "left to the usual reader";
    // A text that can't pass the budget leaves the other items uncounted; the
    // depth of the ones left out still holds, whatever their shape.
    for (const char* inner : {"1", "[]", "{}", "[1]", "{\"k\":1}", "{\"k\":[]}"}) {
        for (std::size_t deep = 1; deep <= 6; ++deep) {
            std::string item = inner;
            for (std::size_t i = 0; i < deep; ++i) item = (i % 2 ? "{\"x\":" : "[") + item + (i % 2 ? "}" : "]");
            const std::string text = R"({"messages":[{"role":"user","content":"a"},)" + item + "]}";
            const auto whole = read_json_quickly(text, 1000, 5);
            EXPECT_EQ(read_json_quickly(text, 1000, 5, skim).has_value(), whole.has_value()) << text;
            EXPECT_EQ(whole.has_value(), depth_of(text) <= 5) << text;
        }
    }
}

TEST(JsonQuick, FindsOneStringAsTheDocumentWouldHoldIt) {
    struct Case {
        std::string text;
        bool decided;
        std::optional<std::string> found;
    };
    const std::string deep = std::string(9, '[') + std::string(9, ']');
    const Case cases[] = {
        {R"({"choices":[{"delta":{"content":"caf\u00e9"}}]})", true, "café"},
        {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", true, "b"},
        {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", true, std::nullopt},
        {R"({"choices":[{"delta":{"content":5}}]})", true, std::nullopt},
        {R"({"choices":[{"delta":{"role":"assistant"}}]})", true, std::nullopt},
        {R"({"choices":[]})", true, std::nullopt},
        {R"({"choices":{"0":{"delta":{"content":"x"}}}})", true, std::nullopt},
        {R"([{"choices":[]}])", true, std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false, std::nullopt},
        {R"({"choices":[{"delta":{"content":"\ud83d"}}]})", false, std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}],"deep":)" + deep + "}", false, std::nullopt},
        {R"({"choices":[{"delta":{"content":"x"}}],"deep":[[[[[[[1]]]]]]]})", true, "x"},  // 8 deep: the limit
        {R"({"choices":[{"delta":{"content":"x"}}],"deep":[[[[[[[[]]]]]]]]})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto quick = json_string_quickly(c.text, {"choices", std::size_t{0}, "delta", "content"}, 8);
        EXPECT_EQ(quick.decided, c.decided) << c.text;
        EXPECT_EQ(quick.text, c.found) << c.text;
    }
}

}  // namespace
}  // namespace orvel::http
