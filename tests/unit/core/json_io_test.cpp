#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_io.hpp"

namespace orvel {
namespace {

TEST(JsonIo, StrictReaderRefusesWhatOurFormatsForbid) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"text after the value", "{} x"},
        {"second value", "{}{}"},
        {"trailing comma", "{\"a\": 1,}"},
        {"repeated key", "{\"a\": 1, \"a\": 2}"},
        {"repeated key deep down", "{\"a\": [{\"b\": 1, \"b\": 1}]}"},
        {"comment", "{} // no"},
        {"empty text", ""},
        {"invalid UTF-8 in a string", "{\"a\": \"\xC3\"}"},
        {"NUL byte after the value", std::string("{\"a\": 1}\0 junk", 14)},
        {"NUL byte before the value", std::string("\0{}", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_json_strict(c.text)) << c.name;
    }
}

TEST(JsonIo, StrictReaderTakesWhiteSpaceAroundTheValue) {
    auto v = parse_json_strict(" \t\r\n{\"a\": [1, {\"b\": null}]}\n\n");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, Json::parse(R"({"a": [1, {"b": null}]})"));
}

TEST(JsonIo, RepeatedKeysFailOnlyWhereTheRuleSays) {
    auto fails_at_top = [](std::string_view pointer) { return pointer.empty(); };
    auto lenient = parse_json_strict(R"({"names": {"x": "1", "x": "2"}, "o": {"a/b": {"k": 1, "k": 3}}})",
                                     fails_at_top);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ((*lenient)["names"]["x"], "2");  // the last one wins
    EXPECT_EQ((*lenient)["o"]["a/b"]["k"], 3);
    EXPECT_FALSE(parse_json_strict(R"({"x": 1, "y": 2, "x": 1})", fails_at_top));

    std::vector<std::string> asked;
    auto record = [&](std::string_view pointer) {
        asked.emplace_back(pointer);
        return false;
    };
    ASSERT_TRUE(parse_json_strict(R"({"list": [{}, {"k~/": {"z": 1, "z": 2}}], "k": 1, "k": 2})", record));
    EXPECT_EQ(asked, (std::vector<std::string>{"/list/1/k~0~1", ""}));
}

// A damaged file nested tens of thousands of levels deep is read in a moment,
// and a repeated key at the bottom is still named by its whole pointer. The
// reader once kept a pointer per open level, so its memory and time grew with
// the square of the depth: over a gigabyte for a 20 kB file.
TEST(JsonIo, DeepNestingCostsLittleAndRepeatsAreStillPlaced) {
    constexpr std::size_t depth = 30'000;
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
    objects += R"({"z": 1, "z": 2})" + std::string(depth, '}');
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> asked;
    auto record = [&](std::string_view pointer) {
        asked.emplace_back(pointer);
        return false;
    };
    EXPECT_TRUE(parse_json_strict(objects, record));
    EXPECT_TRUE(parse_json_strict(arrays));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    std::string bottom;
    for (std::size_t i = 0; i < depth; ++i) bottom += "/k";
    EXPECT_EQ(asked, std::vector<std::string>{bottom});
}

TEST(JsonIo, IsElementOf) {
    EXPECT_TRUE(is_element_of("/devices/0", "/devices"));
    EXPECT_TRUE(is_element_of("/devices/12", "/devices"));
    EXPECT_FALSE(is_element_of("/devices", "/devices"));
    EXPECT_FALSE(is_element_of("/devices/", "/devices"));
    EXPECT_FALSE(is_element_of("/devices/x", "/devices"));
    EXPECT_FALSE(is_element_of("/devices/0/a", "/devices"));
    EXPECT_FALSE(is_element_of("/devicesx/0", "/devices"));
}

TEST(JsonIo, IntegersMustBeWrittenAsIntegersWithinRange) {
    struct Case {
        const char* text;
        std::int64_t min, max;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"8787", 0, 65535, 8787},
        {"0", 0, 65535, 0},
        {"-0", 0, 65535, 0},
        {"65535", 0, 65535, 65535},
        {"65536", 0, 65535, std::nullopt},
        {"70000", 0, 65535, std::nullopt},
        {"-1", 0, 65535, std::nullopt},
        {"8787.0", 0, 65535, std::nullopt},
        {"8.787e3", 0, 65535, std::nullopt},
        {"1E3", 0, 65535, std::nullopt},
        {"\"8787\"", 0, 65535, std::nullopt},
        {"null", 0, 65535, std::nullopt},
        {"true", 0, 65535, std::nullopt},
        {"-2147483648", INT32_MIN, INT32_MAX, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, std::nullopt},
        {"9223372036854775807", INT64_MIN, INT64_MAX, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt},
        {"18446744073709551616", INT64_MIN, INT64_MAX, std::nullopt},
        {"5", -10, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = parse_json_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto n = json_integer(*v, "n", c.min, c.max);
        if (c.want) {
            ASSERT_TRUE(n) << c.text << ": " << n.error();
            EXPECT_EQ(*n, *c.want) << c.text;
        } else {
            EXPECT_FALSE(n) << c.text;
        }
    }
}

TEST(JsonIo, TypedReadsRefuseOtherTypes) {
    EXPECT_FALSE(json_string(Json(1), "k"));
    EXPECT_FALSE(json_string(Json(nullptr), "k"));
    EXPECT_FALSE(json_bool(Json(nullptr), "k"));
    EXPECT_FALSE(json_bool(Json(0), "k"));
    EXPECT_FALSE(json_string_list(Json::parse(R"(["a", 1])"), "k"));
    EXPECT_FALSE(json_string_list(Json("a"), "k"));
    EXPECT_EQ(*json_string_list(Json::parse(R"(["a", "b"])"), "k"), (std::vector<std::string>{"a", "b"}));
    auto missing = json_required(Json::object(), "expires_at", "chatgpt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("expires_at"), std::string::npos);
}

TEST(JsonIo, PrettyWriterBytes) {
    OrderedJson doc = OrderedJson::object();
    doc["z"] = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é";
    doc["list"] = OrderedJson::array({1, -2, true, nullptr});
    doc["empty_list"] = OrderedJson::array();
    doc["empty_map"] = OrderedJson::object();
    doc["nested"] = {{"k", OrderedJson::array({OrderedJson::object({{"x", 1}})})}};
    const std::string want =
        "{\n"
        "  \"z\": \"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\",\n"
        "  \"list\": [\n    1,\n    -2,\n    true,\n    null\n  ],\n"
        "  \"empty_list\": [],\n"
        "  \"empty_map\": {},\n"
        "  \"nested\": {\n    \"k\": [\n      {\n        \"x\": 1\n      }\n    ]\n  }\n"
        "}";
    EXPECT_EQ(dump_pretty(doc), want);
    EXPECT_EQ(dump_compact(OrderedJson::object({{"b", 1}, {"a", OrderedJson::array()}})), R"({"b":1,"a":[]})");
}

TEST(JsonIo, WritersReplaceInvalidUtf8InsteadOfThrowing) {
    OrderedJson doc = OrderedJson::object({{"t", std::string("a\xFF" "b")}});
    EXPECT_EQ(dump_compact(doc), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

}  // namespace
}  // namespace orvel
