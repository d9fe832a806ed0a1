/*
 * Tests how records and loose values pass between structs and JSON text. The first half drives a
 * table of fields that both reads and writes a sample record, with secrets passing through a
 * protector on the way. The rest takes the layers one by one: the strict reader and its rule for
 * repeated keys, typed reads of single values, the pretty and compact writers, and the replacement
 * of one member inside a text.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_io.hpp"

namespace orvel {
namespace {

// A record with one field of every kind, read and written through one table.
struct Inner {
    std::string name;
    std::int64_t at = 0;
    bool operator==(const Inner&) const = default;
};

// The non-zero defaults of port, text and flag let a test tell a kept default from a field that
// was merely cleared.
struct Outer {
    std::uint16_t port = 7;
    std::string text = "default";
    std::string secret;
    std::string made;
    bool flag = true;
    std::vector<std::string> list;
    std::map<std::string, std::string> names;
    std::optional<Inner> inner;
    std::vector<Inner> inners;
    bool operator==(const Outer&) const = default;
};

// Counts how often the default of "made" was produced. It is shared by the whole program, so a
// test that relies on the number must reset it first.
int g_made = 0;

// Both tables are built once and live until the program ends, so the returned reference stays
// valid. The inner one comes first because two fields of the outer need it. They differ in their
// rule: a key missing from an Inner fails, one missing from an Outer keeps its default.
const JsonFormat<Outer>& outer_format() {
    static const JsonFormat<Inner> inner{MissingKeys::fail,
                                         {text_field("name", &Inner::name), integer_field("at", &Inner::at)}};
    static const JsonFormat<Outer> outer{MissingKeys::keep_default,
                                         {
                                             integer_field("port", &Outer::port),
                                             text_field("text", &Outer::text),
                                             secret_field("secret", &Outer::secret),
                                             text_field("made", &Outer::made,
                                                        [] { return "made " + std::to_string(++g_made); }),
                                             flag_field("flag", &Outer::flag),
                                             text_list_field("list", &Outer::list),
                                             text_map_field("names", &Outer::names),
                                             optional_record_field("inner", &Outer::inner, inner),
                                             record_list_field("inners", &Outer::inners, inner),
                                         }};
    return outer;
}

// Seals by marking; "foreign:" stands for a value sealed for someone else.
struct MarkingProtector {
    Result<std::string> protect(std::string_view plain) const {
        // The one text that can't be sealed, for testing a write that fails.
        if (plain == "unsealable") return fail("no key to seal with");
        // An empty secret stays empty and gets no mark.
        if (plain.empty()) return std::string();
        return "sealed:" + std::string(plain);
    }
    // Drops the seven characters of "sealed:", gives empty text for a foreign value and hands back
    // unmarked text as it is. It has no way to report an error.
    std::string unprotect_or_empty(std::string_view stored) const {
        if (stored.starts_with("sealed:")) return std::string(stored.substr(7));
        if (stored.starts_with("foreign:")) return {};
        return std::string(stored);
    }
};

class FieldTable : public ::testing::Test {
protected:
    MarkingProtector protector;
    // Built from the protector, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    JsonSecrets secrets{protector};

    Result<Outer> parse(std::string_view text) { return parse_json_record(text, outer_format(), "outer", &secrets); }
};

TEST_F(FieldTable, WritesEveryFieldInTableOrderAndReadsItBack) {
    // Each field differs from its default, so one that the table fails to write or read back shows
    // up in the comparison. The names are given as z, y and written as y, z because a std::map
    // sorts them.
    Outer o{1, "t", "s3", "m", false, {"a", "b"}, {{"z", "1"}, {"y", "2"}}, Inner{"in", -1},
            {Inner{"x", 1}, Inner{"w", 2}}};
    auto written = write_json_record(o, outer_format(), &secrets);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(dump_compact(*written),
              R"({"port":1,"text":"t","secret":"sealed:s3","made":"m","flag":false,"list":["a","b"],)"
              R"("names":{"y":"2","z":"1"},"inner":{"name":"in","at":-1},)"
              R"("inners":[{"name":"x","at":1},{"name":"w","at":2}]})");
    auto back = parse(dump_pretty(*written));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, o);

    // Nothing is left out when empty: an absent record is written as null, and empty lists and
    // maps keep their brackets.
    Outer empty;
    empty.made = "m";
    auto none = write_json_record(empty, outer_format(), &secrets);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(dump_compact(*none), R"({"port":7,"text":"default","secret":"","made":"m","flag":true,"list":[],)"
                                   R"("names":{},"inner":null,"inners":[]})");
}

TEST_F(FieldTable, MissingKeysKeepDefaultsMakeMadeOnesOrFailWhereAllAreRequired) {
    // The expected text "made 1" depends on the count starting from zero.
    g_made = 0;
    auto defaults = parse("{}");
    ASSERT_TRUE(defaults) << defaults.error();
    Outer want;
    want.made = "made 1";
    EXPECT_EQ(*defaults, want);

    auto given = parse(R"({"made": "kept"})");
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->made, "kept");
    EXPECT_EQ(g_made, 1) << "a made default is made only when its key is missing";

    // The first text lacks "at", the second "name". Both fail although the outer record forgives
    // missing keys, since the nested table's own rule applies.
    for (const char* text : {R"({"inner": {"name": "n"}})", R"({"inners": [{"at": 1}]})"}) {
        auto missing = parse(text);
        ASSERT_FALSE(missing) << text;
        EXPECT_NE(missing.error().find("is missing"), std::string::npos) << missing.error();
    }
}

TEST_F(FieldTable, ReadsThatFail) {
    // Near misses, one per text: 65536 is one more than a uint16_t holds, 1.0 is a number but not
    // written as an integer, and a single wrong element spoils a whole list or map. An empty list
    // doesn't pass for an empty map either.
    const char* cases[] = {
        R"({"port": 65536})",
        R"({"port": 1.0})",
        R"({"text": null})",
        R"({"secret": 1})",
        R"({"flag": "true"})",
        R"({"list": ["a", null]})",
        R"({"names": {"a": 1}})",
        R"({"names": []})",
        R"({"inner": "x"})",
        R"({"inner": {"name": "n", "at": 1.5}})",
        R"({"inners": {}})",
        R"({"inners": [null]})",
        R"([])",
        R"({} {})",
    };
    for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST_F(FieldTable, RepeatedKeysFailInTheRecordAndItsNestedRecordsOnly) {
    struct Case {
        const char* text;
        bool readable;
    };
    // A record's own key may not repeat, even with equal values, as "name" shows. Keys of a text
    // map are data, and "later" is unknown to the tables, so repeats below those are accepted at
    // each level.
    const Case cases[] = {
        {R"({"text": "a", "text": "b"})", false},
        {R"({"inner": {"name": "n", "name": "n", "at": 1}})", false},
        {R"({"inners": [{"name": "n", "at": 1}, {"name": "n", "at": 1, "at": 1}]})", false},
        {R"({"names": {"k": "old", "k": "new"}})", true},
        {R"({"later": {"k": 1, "k": 2}})", true},
        {R"({"inner": {"name": "n", "at": 1, "later": {"k": 1, "k": 2}}})", true},
        {R"({"inners": [{"name": "n", "at": 1, "later": {"k": 1, "k": 2}}]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.readable) << c.text;
    // Where a repeat is accepted, the last value wins.
    EXPECT_EQ(parse(R"({"names": {"k": "old", "k": "new"}})")->names.at("k"), "new");
}

TEST_F(FieldTable, SecretsAreSealedAndOpenedThroughTheProtector) {
    auto opened = parse(R"({"secret": "sealed:s"})");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->secret, "s");
    // Text without the mark is read as it stands, while a value sealed for someone else opens as
    // empty and doesn't fail the record.
    EXPECT_EQ(parse(R"({"secret": "plain"})")->secret, "plain");
    EXPECT_EQ(parse(R"({"secret": "foreign:x"})")->secret, "");

    Outer o;
    // One secret that can't be sealed fails the whole write, and the protector's own message is
    // passed on.
    o.secret = "unsealable";
    auto written = write_json_record(o, outer_format(), &secrets);
    ASSERT_FALSE(written) << "a secret is never written in the clear";
    EXPECT_EQ(written.error(), "no key to seal with");
}

TEST(JsonIo, StrictReaderRefusesWhatOurFormatsForbid) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The texts with a NUL byte are given an explicit length. Built from a plain literal they
    // would end at the NUL, and the first would become the valid text {"a": 1}.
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
    // The rule receives the JSON pointer of the object that holds the repeat and answers whether
    // to fail. The empty pointer is the outermost object.
    auto fails_at_top = [](std::string_view pointer) { return pointer.empty(); };
    auto lenient = parse_json_strict(R"({"names": {"x": "1", "x": "2"}, "o": {"a/b": {"k": 1, "k": 3}}})",
                                     fails_at_top);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_EQ((*lenient)["names"]["x"], "2");  // the last one wins
    EXPECT_EQ((*lenient)["o"]["a/b"]["k"], 3);
    // The two "x" are neither adjacent nor different in value, and still count as a repeat.
    EXPECT_FALSE(parse_json_strict(R"({"x": 1, "y": 2, "x": 1})", fails_at_top));

    std::vector<std::string> asked;
    // Answers false each time, so it forbids nothing and just notes which objects were asked
    // about.
    auto record = [&](std::string_view pointer) {
        asked.emplace_back(pointer);
        return false;
    };
    ASSERT_TRUE(parse_json_strict(R"({"list": [{}, {"k~/": {"z": 1, "z": 2}}], "k": 1, "k": 2})", record));
    // Objects without a repeat aren't asked about, and the nested one comes before the outermost.
    // In a pointer "~" is written "~0" and "/" is written "~1", so the key "k~/" appears as
    // "k~0~1".
    EXPECT_EQ(asked, (std::vector<std::string>{"/list/1/k~0~1", ""}));
}

// A damaged file nested tens of thousands of levels deep is read in a moment,
// and a repeated key at the bottom is still named by its whole pointer. The
// reader once kept a pointer per open level, so its memory and time grew with
// the square of the depth: over a gigabyte for a 20 kB file.
TEST(JsonIo, DeepNestingCostsLittleAndRepeatsAreStillPlaced) {
    constexpr std::size_t depth = 30'000;
    std::string objects;
    // Each round opens one more object under the key "k". The innermost then holds the repeated
    // "z", and the closing brackets follow in one go.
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
    // With the sanitizers on a machine busy with a build, the whole test once
    // took 7 s; the reader that grew with the square of the depth took most
    // of a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // The expected pointer is "/k" 30,000 times over, 60,000 characters, and it must be asked
    // about exactly once.
    std::string bottom;
    for (std::size_t i = 0; i < depth; ++i) bottom += "/k";
    EXPECT_EQ(asked, std::vector<std::string>{bottom});
}

// Only a direct element counts: the parent's pointer, a slash and then digits to the end. The
// parent itself, a member deeper down and a longer name that merely begins the same are refused.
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
        // Empty where the value must be refused.
        std::optional<std::int64_t> want;
    };
    // How the number is written matters as much as its size: 8787.0 and 1E3 are whole numbers but
    // are refused. 9223372036854775808 is one past the signed 64-bit maximum and must not wrap to
    // a negative number, and 18446744073709551616 is too big even for an unsigned one. The last
    // row sets a positive value against a range that is wholly negative.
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
        // Each text is valid JSON, so a refusal has to come from json_integer and not from the
        // reader.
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

// No value is converted: 0 isn't false, null isn't empty text, and one number among the strings
// fails the whole list.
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
    // The message has to name the missing key.
    EXPECT_NE(missing.error().find("expires_at"), std::string::npos);
}

TEST(JsonIo, PrettyWriterBytes) {
    OrderedJson doc = OrderedJson::object();
    doc["z"] = "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é";
    doc["list"] = OrderedJson::array({1, -2, true, nullptr});
    doc["empty_list"] = OrderedJson::array();
    doc["empty_map"] = OrderedJson::object();
    doc["nested"] = {{"k", OrderedJson::array({OrderedJson::object({{"x", 1}})})}};
    // Two blanks per level, members in the order they were added, empty lists and maps on a single
    // line, and no line break at the end.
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

// The quick compact writer of plain documents gives nlohmann's text byte for byte.
TEST(JsonIo, CompactWriterOfDocumentsWritesWhatNlohmannWrites) {
    // Each control character below 0x20, then DEL, the quote, the backslash and the slash, so that
    // no escape goes unchecked. It serves below both as a value and as a key.
    const std::string all_controls = [] {
        std::string s;
        for (int c = 0; c < 0x20; ++c) s += char(c);
        return s + "\x7f\"\\/";
    }();
    // Beside ordinary values these are the awkward ones: the extremes of both 64-bit integer
    // types, negative zero, infinity and NaN, which nlohmann writes as null, broken UTF-8 in keys
    // and values, and a binary value.
    const Json docs[] = {
        Json::object({{"z", 1}, {"a", Json::array({1, -2, 3.5, 1e100, -0.0, 0.1, 1.0})}, {"m", Json::object()}}),
        Json::array({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0,
                     std::numeric_limits<double>::infinity(), std::nan("")}),
        Json(all_controls),
        Json::object({{all_controls, all_controls}}),
        Json("caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xE2\x80\x9Cq\xE2\x80\x9D"),
        Json(std::string("a\xFF" "b")),                           // invalid UTF-8
        Json(std::string("\xC3")),                                // cut short
        Json(std::string("\xED\xA0\x80")),                        // an encoded surrogate
        Json::object({{std::string("k\xFE"), std::string("v\xC0\xAF")}}),
        Json(std::string("nul\0inside", 10)),
        Json::array({nullptr, true, false, "", Json::array(), Json::object({{"", Json::array({Json::object()})}})}),
        Json::binary({1, 2, 3}),
    };
    // The reference call writes without indentation, leaves non-ASCII characters as they are and
    // replaces invalid UTF-8 where nlohmann would throw by default.
    for (const auto& doc : docs)
        EXPECT_EQ(dump_compact(doc), doc.dump(-1, ' ', false, Json::error_handler_t::replace)) << doc.type_name();
}

TEST(JsonIo, WritersReplaceInvalidUtf8InsteadOfThrowing) {
    // The literal is split because "b" is a hex digit and would otherwise become part of the \xFF
    // escape.
    OrderedJson doc = OrderedJson::object({{"t", std::string("a\xFF" "b")}});
    EXPECT_EQ(dump_compact(doc), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
}

// A member's value is replaced in the text itself; the rest stays byte for
// byte. Texts it can't read plainly are refused, for the caller's own writer.
TEST(JsonIo, MemberTextReplacedInPlace) {
    struct Case {
        std::string text;
        // Empty means the text is refused.
        std::optional<std::string> expected;
    };
    // Only the outermost "model" changes, whatever kind of value it had: text, null or an object.
    // In "a\\" the two backslashes are one escaped backslash, so the quote after them does end the
    // string; a scan that merely skipped quotes behind a backslash would run on into the next
    // member.
    const std::vector<Case> cases = {
        {R"({"model":"a","stream":true})", R"({"model":"X","stream":true})"},
        {R"( { "stream" : true ,  "model"  :  "a b" } )", R"( { "stream" : true ,  "model"  :  "X" } )"},
        // Members of nested values keep theirs, whatever their brackets and strings hold.
        {R"({"messages":[{"model":"in","content":"}\"model\":[{"}],"model":"a","n":-1.5e3})",
         R"({"messages":[{"model":"in","content":"}\"model\":[{"}],"model":"X","n":-1.5e3})"},
        {R"({"model":null,"x":{"model":1}})", R"({"model":"X","x":{"model":1}})"},
        {R"({"model":{"a":[1,2]},"y":false})", R"({"model":"X","y":false})"},
        {R"({"model":"a\\","b":"\\\""})", R"({"model":"X","b":"\\\""})"},
        {R"({"m":["x\\\"}]",{"y":"\\\\"}],"model":"a"})", R"({"m":["x\\\"}]",{"y":"\\\\"}],"model":"X"})"},
        {"{\n\t\"model\":\"a\"\r\n}", "{\n\t\"model\":\"X\"\r\n}"},
        // Refused: no such member, a key with an escape or given twice, not one object.
        {R"({"stream":true})", std::nullopt},
        {R"({"model":"a","model":"b"})", std::nullopt},
        {R"({"stream":true,"model":"a","stream":false})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"mod\u0065l":"a"})", std::nullopt},
        {R"(["model","a"])", std::nullopt},
        {R"({"model":"a"} {})", std::nullopt},
        {R"({"model":"a")", std::nullopt},
        {R"({"model":"a)", std::nullopt},
        {R"({"model":})", std::nullopt},
        {R"({"model":[1,2})", std::nullopt},
        {"", std::nullopt},
    };
    // The new value is passed as ready JSON text, so it brings its own quotes.
    for (const auto& c : cases) EXPECT_EQ(with_member_text(c.text, "model", R"("X")"), c.expected) << c.text;
}

}  // namespace
}  // namespace orvel
