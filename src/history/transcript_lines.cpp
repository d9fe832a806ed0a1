/*
 * Turns one line of JSON into the fields the reader uses, or into none when the line is to be
 * skipped. The parser tries simdjson first and falls back to nlohmann when a number is refused.
 * Either result is wrapped in a JsonView, so the same key collection and the same rules serve
 * both. The views built here point into the parser's state, and to_line makes the copy that
 * outlasts it.
 */
#include "history/transcript_lines.hpp"

#include <array>
#include <stdexcept>

#include <simdjson.h>

#include "core/text.hpp"
#include "history/transcript_view.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// simdjson may read past the end of its input, and parse tells it not to make a padded copy. The
// build stops here if the library ever needs more than callers are asked to provide.
static_assert(TranscriptLineParser::k_padding >= simdjson::SIMDJSON_PADDING);

constexpr std::array<std::string_view, 4> k_usage_counters = {
    "input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"};
// Deeper lines are skipped rather than walked (the fast parser's own bound).
constexpr int k_max_depth = 1024;

// The line's own keys, found in one pass (a repeated key: the last one holds,
// as in a parsed JSON value). A missing key reads as null.
struct LineKeys {
    JsonView type, meta, sidechain, timestamp, cwd, message, attachment;

    void assign(std::string_view key, JsonView value) {
        if (key == "type") type = value;
        else if (key == "isMeta") meta = value;
        else if (key == "isSidechain") sidechain = value;
        else if (key == "timestamp") timestamp = value;
        else if (key == "cwd") cwd = value;
        else if (key == "message") message = value;
        else if (key == "attachment") attachment = value;
    }
};

// A counter that is missing, negative or not an integer adds 0, so input_tokens 10 and
// output_tokens 5 alone give 15.
std::uint64_t usage_of(JsonView message) {
    JsonView usage = message.at("usage");
    std::uint64_t sum = 0;
    for (auto key : k_usage_counters) sum += usage.at(key).counter().value_or(0);
    return sum;
}

// The rules that make a line of its keys.
std::optional<TranscriptLineView> line_of(const LineKeys& keys) {
    // Tested before anything else, so a queued prompt marked as meta is dropped too. Only a JSON
    // true counts, not the text "true".
    if (keys.meta.is_true()) return std::nullopt;

    TranscriptLineView line;
    bool queued = false;
    if (keys.attachment.is_object() && keys.attachment.text_at("type") == std::optional<std::string_view>("queued_command")) {
        auto mode = keys.attachment.text_at("commandMode");
        // An attachment without a mode counts as a prompt. With any other mode the line is judged
        // by its type below.
        queued = !mode || *mode == "prompt";
    }
    // A queued prompt is the user's line whatever its type or sidechain keys say, since neither is
    // read here.
    if (queued) {
        line.kind = LineKind::user;
        line.role = "user";
        line.content = keys.attachment.at("prompt");
    } else {
        auto type = keys.type.text();
        // An empty optional differs from both texts, so a missing type leaves here and *type below
        // has a value.
        if (type != "user" && type != "assistant") return std::nullopt;
        line.role = *type == "user" ? "user" : "assistant";
        // Sidechain wins over the role, so such a line keeps "user" or "assistant" as its role but
        // is neither of those kinds.
        line.kind = keys.sidechain.is_true() ? LineKind::sidechain
                    : line.role == "user"    ? LineKind::user
                                             : LineKind::assistant;
        line.content = keys.message.at("content");
    }
    line.at = keys.timestamp.text_or_empty();
    line.cwd = keys.cwd.text_or_empty();
    line.model = keys.message.text_at("model");
    // Usage is summed for the main conversation only; a sidechain line from an assistant is left
    // out.
    if (line.kind == LineKind::assistant) line.tokens = usage_of(keys.message);
    return line;
}

std::optional<TranscriptLineView> line_of_view(JsonView value) {
    if (!value.is_object()) return std::nullopt;
    // Every key in the order written, so the last of repeated keys holds.
    LineKeys keys;
    value.for_each_written_field([&](std::string_view key, JsonView field) { keys.assign(key, field); });
    return line_of(keys);
}

}  // namespace

std::optional<std::string_view> JsonView::text() const {
    if (m_is_dom) {
        if (!m_dom.is_string()) return std::nullopt;
        // value_unsafe skips the error check, which the type test above has already settled.
        return m_dom.get_string().value_unsafe();
    }
    if (!m_json || !m_json->is_string()) return std::nullopt;
    return std::string_view(m_json->get_ref<const std::string&>());
}

bool JsonView::is_true() const {
    if (m_is_dom) return m_dom.is_bool() && m_dom.get_bool().value_unsafe();
    return m_json && m_json->is_boolean() && m_json->get<bool>();
}

// Only whole numbers from 0 up are given: 7 is, while -7 and 7.0 give none.
std::optional<std::uint64_t> JsonView::counter() const {
    if (m_is_dom) {
        if (m_dom.type() == dom::element_type::UINT64) return m_dom.get_uint64().value_unsafe();
        if (m_dom.type() == dom::element_type::INT64 && m_dom.get_int64().value_unsafe() >= 0)
            return static_cast<std::uint64_t>(m_dom.get_int64().value_unsafe());
        return std::nullopt;
    }
    if (!m_json) return std::nullopt;
    if (m_json->is_number_unsigned()) return m_json->get<std::uint64_t>();
    // A value built in code from a signed integer is stored as signed even when it is positive, so
    // it needs its own test.
    if (m_json->is_number_integer() && m_json->get<std::int64_t>() >= 0) return m_json->get<std::uint64_t>();
    return std::nullopt;
}

// A missing key and a value that isn't an object both give a null view, so lookups can be chained
// without checks between them.
JsonView JsonView::at(std::string_view key) const {
    if (!is_object()) return {};
    if (!m_is_dom) {
        auto found = m_json->find(key);
        return found == m_json->end() ? JsonView() : JsonView(*found);
    }
    // Walks every field instead of stopping at the first match, so {"a":1,"a":2} gives 2, as the
    // nlohmann branch would.
    JsonView found;
    for (dom::key_value_pair field : dom::object(m_dom))
        if (field.key == key) found = JsonView(field.value);
    return found;
}

// The fast parser's values become our own only where a whole copy is needed.
// Numbers are kept as a parsed value would hold them.
json JsonView::to_json() const {
    if (!m_is_dom) return m_json ? *m_json : json();
    switch (m_dom.type()) {
    case dom::element_type::ARRAY: {
        json list = json::array();
        for_each_element([&](JsonView item) { list.push_back(item.to_json()); });
        return list;
    }
    case dom::element_type::OBJECT: {
        json object = json::object();
        // Assigning through the key overwrites an earlier value, so the last of repeated keys
        // holds here as well.
        for (dom::key_value_pair field : dom::object(m_dom)) object[std::string(field.key)] = JsonView(field.value).to_json();
        return object;
    }
    case dom::element_type::INT64: {
        std::int64_t n = m_dom.get_int64().value_unsafe();
        // simdjson reports 7 as INT64, but nlohmann's parser stores it as unsigned; -7 stays
        // signed in both.
        return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
    }
    case dom::element_type::UINT64: return json(m_dom.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return json(m_dom.get_double().value_unsafe());
    case dom::element_type::STRING: return json(std::string(m_dom.get_string().value_unsafe()));
    case dom::element_type::BOOL: return json(m_dom.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return json();
    }
    return json();
}

TranscriptLineView TranscriptLineView::of(const TranscriptLine& line) {
    return {line.kind, line.role, line.at, line.cwd, line.model, JsonView(line.content), line.tokens};
}

TranscriptLine TranscriptLineView::to_line() const {
    TranscriptLine line;
    line.kind = kind;
    line.role = std::string(role);
    line.at = std::string(at);
    line.cwd = std::string(cwd);
    if (model) line.model = std::string(*model);
    line.content = content.to_json();
    line.tokens = tokens;
    return line;
}

std::optional<TranscriptLine> transcript_line_from_json(const json& value) {
    auto line = line_of_view(JsonView(value));
    if (!line) return std::nullopt;
    return line->to_line();
}

struct TranscriptLineParser::Impl {
    // Owns the document that parsed elements point into, so parsing the next line invalidates the
    // earlier views.
    dom::parser parser;
    // What the last line was read from when the fast parser couldn't take it.
    json slow;

    std::optional<TranscriptLineView> parse(std::string_view line);
    std::optional<TranscriptLineView> slow_parse(std::string_view text);
};

// Lines the fast parser refuses although they are JSON (integers beyond 64
// bits) are read the ordinary way, as deep as the fast parser would go.
std::optional<TranscriptLineView> TranscriptLineParser::Impl::slow_parse(std::string_view text) {
    struct TooDeep : std::runtime_error {
        TooDeep() : std::runtime_error("too deep") {}
    };
    json::parser_callback_t depth_check = [](int depth, json::parse_event_t, json&) {
        // Throwing ends the whole parse, whereas returning false would only drop one value and go
        // on. A reported depth of 1024 passes and 1025 throws.
        if (depth > k_max_depth) throw TooDeep();
        return true;
    };
    try {
        // With exceptions turned off, malformed text comes back as a discarded value. An integer
        // too big for 64 bits becomes a double, so as a usage counter it adds 0.
        slow = json::parse(text, depth_check, false);
        if (slow.is_discarded()) return std::nullopt;
        // The view refers to `slow`, which is a member so that it outlives this call.
        return line_of_view(JsonView(slow));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<TranscriptLineView> TranscriptLineParser::Impl::parse(std::string_view line) {
    dom::element doc;
    // The false means no padded copy is made: the caller's k_padding bytes after the line are
    // relied on.
    auto error = parser.parse(line.data(), line.size(), false).get(doc);
    if (!error) return line_of_view(JsonView(doc));
    if (error == simdjson::UTF8_ERROR) {
        // Rare: a writer cut off mid-character. Read it as U+FFFD, as everywhere.
        simdjson::padded_string decoded(decode_lossy(line));
        error = parser.parse(decoded).get(doc);
        // `decoded` ends with this block, but simdjson keeps the document's strings in the
        // parser's own buffer, so the view stays valid.
        if (!error) return line_of_view(JsonView(doc));
        if (error == simdjson::NUMBER_ERROR) return slow_parse(decoded);
        return std::nullopt;
    }
    if (error == simdjson::NUMBER_ERROR) return slow_parse(line);
    return std::nullopt;
}

TranscriptLineParser::TranscriptLineParser() : m_impl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
TranscriptLineParser::~TranscriptLineParser() = default;

std::optional<TranscriptLine> TranscriptLineParser::parse(std::string_view line) {
    auto view = m_impl->parse(line);
    if (!view) return std::nullopt;
    return view->to_line();
}

// Shares its state with parse, so a call to either one ends the life of this view.
std::optional<TranscriptLineView> TranscriptLineParser::parse_view(std::string_view line) { return m_impl->parse(line); }

}  // namespace orvel
