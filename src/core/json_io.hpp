#pragma once
// Strict readers and exact writers for our own JSON files.
//
// nlohmann's parser alone takes a repeated key (the last wins) and skips a
// byte-order mark; our file formats refuse both, so reading goes through a
// SAX handler that notes where keys repeat. Numbers keep their lexical kind:
// "8787.0" and "1e3" are floats, never integers.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Decides whether a repeated key inside the object at `pointer` (a JSON
// pointer, "" for the document itself) fails the read. Where it doesn't,
// the last value wins.
// The text under `key` of an object; `fallback` when the value is no object,
// the key is missing or its value is no string (readers of outside JSON).
std::string json_text_or(const Json& object, std::string_view key, std::string fallback = {});

using DuplicateRule = std::function<bool(std::string_view pointer)>;

// One JSON document: leading and trailing white space allowed, nothing else
// around it; no byte-order mark; a repeated key fails wherever `fails_at`
// says so (everywhere when it is empty).
Result<Json> parse_json_strict(std::string_view text, const DuplicateRule& fails_at = {});

// True when `pointer` names an element of the array at `array_pointer`
// ("/devices/3" for "/devices").
bool is_element_of(std::string_view pointer, std::string_view array_pointer);

// Typed reads of one value; the failure names `what`.
Result<std::string> json_string(const Json& value, std::string_view what);
Result<bool> json_bool(const Json& value, std::string_view what);
// An integer written without fraction or exponent, within [min, max].
Result<std::int64_t> json_integer(const Json& value, std::string_view what, std::int64_t min,
                                  std::int64_t max);
Result<std::int64_t> json_i64(const Json& value, std::string_view what);
Result<std::vector<std::string>> json_string_list(const Json& value, std::string_view what);
// The value of a key that must be present in `object`.
Result<const Json*> json_required(const Json& object, std::string_view key,
                                  std::string_view what);
Result<void> json_expect_object(const Json& value, std::string_view what);

// The required fields of a record: each key must be present with its type.
// Other keys are left alone (callers skip them).
struct RequiredText {
    std::string_view key;
    std::string* into;
};
struct RequiredInt {
    std::string_view key;
    std::int64_t* into;
};
Result<void> json_read_record(const Json& object, std::string_view what, std::initializer_list<RequiredText> texts,
                              std::initializer_list<RequiredInt> integers);

// Two-space indentation, keys in the value's order, "[]" and "{}" for empty
// containers, control characters escaped (\b \t \n \f \r, else \u00xx in
// lower case), everything else as UTF-8, no final line feed. Invalid UTF-8
// is replaced rather than thrown on.
std::string dump_pretty(const OrderedJson& value);
// No spaces or line feeds at all.
std::string dump_compact(const OrderedJson& value);

}  // namespace orvel
