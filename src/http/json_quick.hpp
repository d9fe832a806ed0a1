#pragma once

// A faster way to the same JSON document the body reader makes: simdjson
// reads the text, and its document is copied into nlohmann's. A chat's
// request and its upstream's answer are read this way when short (nlohmann's
// own reader spends most of its time building its tokens a character at a
// time), and a streamed answer's pieces are looked into without a document.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace orvel::http {

// The document `text` holds, exactly as nlohmann's reader makes it, when it is
// read within the limits (values and keys together at most `item_limit`,
// containers nested at most `depth_limit` deep). Nothing when the text fails
// or passes a limit, for long texts, and for the few texts whose reading the
// two readers might not share (escaped surrogates, negative zero): the caller
// then reads it the usual way, which also gives the reason.
std::optional<nlohmann::json> read_json_quickly(std::string_view text, std::size_t item_limit,
                                                std::size_t depth_limit);

// Which part of a request's document its handler reads of the top-level
// array `array`: the last item that is an object whose `member` is the text
// `value` (a chat's last message from its user, say).
struct JsonSkim {
    std::string_view array;
    std::string_view member;
    std::string_view value;
};

// As above, but when the text holds an object, its top-level array
// `skim.array` keeps only the item `skim` names (or none). Every value of the
// text still counts toward the limits, and the rest of the object is whole.
std::optional<nlohmann::json> read_json_quickly(std::string_view text, std::size_t item_limit,
                                                std::size_t depth_limit, const JsonSkim& skim);

// One step into a JSON document: a key of an object, or a place in an array.
using JsonStep = std::variant<std::string_view, std::size_t>;

// What a quick look for one string in a JSON text found. `decided` is false
// where read_json_quickly would leave the text to the usual reader: the caller
// then reads it that way. Otherwise `text` is the string at the end of the
// steps, or nothing when the text is JSON but holds no string there.
struct QuickString {
    bool decided = false;
    std::optional<std::string> text;
};

// The string at the end of `path` in `text`, found without building a
// document; a key given twice counts with its last value, as nlohmann's
// reader keeps it.
QuickString json_string_quickly(std::string_view text, std::initializer_list<JsonStep> path,
                                std::size_t depth_limit);

}  // namespace orvel::http
