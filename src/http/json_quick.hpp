#pragma once

// A faster way to the same JSON document the body reader makes: simdjson
// reads the text, and its document is copied into nlohmann's. Every request
// and upstream answer of a chat is read this way, and nlohmann's own reader
// spends most of its time building its tokens a character at a time.

#include <cstddef>
#include <optional>
#include <string_view>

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

}  // namespace orvel::http
