#include "history/transcript_lines.hpp"

#include <array>
#include <stdexcept>

#include <simdjson.h>

#include "core/text.hpp"

namespace orvel {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

static_assert(TranscriptLineParser::k_padding >= simdjson::SIMDJSON_PADDING);

constexpr std::array<std::string_view, 4> k_usage_counters = {
    "input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"};
// Deeper lines are skipped rather than walked (the fast parser's own bound).
constexpr int k_max_depth = 1024;

// The line's own keys, found in one pass (a repeated key: the last one holds,
// as in a parsed JSON value).
template <class Value>
struct LineKeys {
    std::optional<Value> type, meta, sidechain, timestamp, cwd, message, attachment;
};

// What both ways of reading a line share: the rules that make a line of
// its keys, given how to read a value of each kind.
template <class Value, class Reader>
std::optional<TranscriptLine> line_of(const LineKeys<Value>& keys, const Reader& read) {
    auto text = [&](const std::optional<Value>& v) { return v ? read.text(*v) : std::optional<std::string_view>(); };
    auto is_true = [&](const std::optional<Value>& v) { return v && read.is_true(*v); };
    if (is_true(keys.meta)) return std::nullopt;

    TranscriptLine line;
    bool queued = false;
    if (keys.attachment && read.is_object(*keys.attachment) &&
        read.text_at(*keys.attachment, "type") == std::optional<std::string_view>("queued_command")) {
        auto mode = read.text_at(*keys.attachment, "commandMode");
        queued = !mode || *mode == "prompt";
    }
    if (queued) {
        line.kind = LineKind::user;
        line.role = "user";
        line.content = read.json_at(*keys.attachment, "prompt");
    } else {
        auto type = text(keys.type);
        if (type != "user" && type != "assistant") return std::nullopt;
        line.role = std::string(*type);
        line.kind = is_true(keys.sidechain) ? LineKind::sidechain
                    : line.role == "user"   ? LineKind::user
                                            : LineKind::assistant;
        if (keys.message) line.content = read.json_at(*keys.message, "content");
    }
    if (auto at = text(keys.timestamp)) line.at = std::string(*at);
    if (auto cwd = text(keys.cwd)) line.cwd = std::string(*cwd);
    if (keys.message) {
        if (auto model = read.text_at(*keys.message, "model")) line.model = std::string(*model);
        if (line.kind == LineKind::assistant) line.tokens = read.usage_of(*keys.message);
    }
    return line;
}

// Reading a parsed JSON value of our own.
struct JsonReader {
    static const json* at(const json& object, std::string_view key) {
        if (!object.is_object()) return nullptr;
        auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    }
    std::optional<std::string_view> text(const json* v) const {
        if (!v->is_string()) return std::nullopt;
        return std::string_view(v->get_ref<const std::string&>());
    }
    bool is_true(const json* v) const { return v->is_boolean() && v->get<bool>(); }
    bool is_object(const json* v) const { return v->is_object(); }
    std::optional<std::string_view> text_at(const json* object, std::string_view key) const {
        const json* v = at(*object, key);
        return v ? text(v) : std::nullopt;
    }
    json json_at(const json* object, std::string_view key) const {
        const json* v = at(*object, key);
        return v ? *v : json();
    }
    std::uint64_t usage_of(const json* message) const {
        const json* usage = at(*message, "usage");
        std::uint64_t sum = 0;
        if (!usage) return 0;
        for (auto key : k_usage_counters) {
            const json* n = at(*usage, key);
            if (n && n->is_number_unsigned()) sum += n->get<std::uint64_t>();
            else if (n && n->is_number_integer() && n->get<std::int64_t>() >= 0) sum += n->get<std::uint64_t>();
        }
        return sum;
    }
};

// The fast parser's values become our own only where the reader keeps them:
// the content. Numbers are kept as a parsed value would hold them.
json to_json(dom::element e) {
    switch (e.type()) {
    case dom::element_type::ARRAY: {
        json list = json::array();
        for (dom::element item : dom::array(e)) list.push_back(to_json(item));
        return list;
    }
    case dom::element_type::OBJECT: {
        json object = json::object();
        for (dom::key_value_pair field : dom::object(e)) object[std::string(field.key)] = to_json(field.value);
        return object;
    }
    case dom::element_type::INT64: {
        std::int64_t n = e.get_int64().value_unsafe();
        return n >= 0 ? json(static_cast<std::uint64_t>(n)) : json(n);
    }
    case dom::element_type::UINT64: return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return json(e.get_double().value_unsafe());
    case dom::element_type::STRING: return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL: return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return json();
    }
    return json();
}

struct DomReader {
    static std::optional<dom::element> at(dom::element object, std::string_view key) {
        if (!object.is_object()) return std::nullopt;
        // The last of repeated keys, as a parsed value keeps it.
        std::optional<dom::element> found;
        for (dom::key_value_pair field : dom::object(object))
            if (field.key == key) found = field.value;
        return found;
    }
    std::optional<std::string_view> text(dom::element v) const {
        if (!v.is_string()) return std::nullopt;
        return v.get_string().value_unsafe();
    }
    bool is_true(dom::element v) const { return v.is_bool() && v.get_bool().value_unsafe(); }
    bool is_object(dom::element v) const { return v.is_object(); }
    std::optional<std::string_view> text_at(dom::element object, std::string_view key) const {
        auto v = at(object, key);
        return v ? text(*v) : std::nullopt;
    }
    json json_at(dom::element object, std::string_view key) const {
        auto v = at(object, key);
        return v ? to_json(*v) : json();
    }
    std::uint64_t usage_of(dom::element message) const {
        auto usage = at(message, "usage");
        if (!usage) return 0;
        std::uint64_t sum = 0;
        for (auto key : k_usage_counters) {
            auto n = at(*usage, key);
            if (!n) continue;
            if (n->type() == dom::element_type::UINT64) sum += n->get_uint64().value_unsafe();
            if (n->type() == dom::element_type::INT64 && n->get_int64().value_unsafe() >= 0)
                sum += static_cast<std::uint64_t>(n->get_int64().value_unsafe());
        }
        return sum;
    }
};

template <class Value>
void assign_key(LineKeys<Value>& keys, std::string_view key, Value value) {
    if (key == "type") keys.type = value;
    else if (key == "isMeta") keys.meta = value;
    else if (key == "isSidechain") keys.sidechain = value;
    else if (key == "timestamp") keys.timestamp = value;
    else if (key == "cwd") keys.cwd = value;
    else if (key == "message") keys.message = value;
    else if (key == "attachment") keys.attachment = value;
}

std::optional<TranscriptLine> line_from_dom(dom::element doc) {
    if (!doc.is_object()) return std::nullopt;
    LineKeys<dom::element> keys;
    for (dom::key_value_pair field : dom::object(doc)) assign_key<dom::element>(keys, field.key, field.value);
    return line_of(keys, DomReader{});
}

// Lines the fast parser refuses although they are JSON (integers beyond 64
// bits) are read the ordinary way, as deep as the fast parser would go.
std::optional<TranscriptLine> line_from_slow_parse(std::string_view text) {
    struct TooDeep : std::runtime_error {
        TooDeep() : std::runtime_error("too deep") {}
    };
    json::parser_callback_t depth_check = [](int depth, json::parse_event_t, json&) {
        if (depth > k_max_depth) throw TooDeep();
        return true;
    };
    try {
        json value = json::parse(text, depth_check, false);
        if (value.is_discarded()) return std::nullopt;
        return transcript_line_from_json(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<TranscriptLine> transcript_line_from_json(const json& value) {
    if (!value.is_object()) return std::nullopt;
    LineKeys<const json*> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
        assign_key<const json*>(keys, it.key(), &it.value());
    return line_of(keys, JsonReader{});
}

struct TranscriptLineParser::Impl {
    dom::parser parser;
};

TranscriptLineParser::TranscriptLineParser() : m_impl(std::make_unique<Impl>()) {}
TranscriptLineParser::~TranscriptLineParser() = default;

std::optional<TranscriptLine> TranscriptLineParser::parse(std::string_view line) {
    dom::element doc;
    auto error = m_impl->parser.parse(line.data(), line.size(), false).get(doc);
    if (!error) return line_from_dom(doc);
    if (error == simdjson::UTF8_ERROR) {
        // Rare: a writer cut off mid-character. Read it as U+FFFD, as everywhere.
        simdjson::padded_string decoded(decode_lossy(line));
        error = m_impl->parser.parse(decoded).get(doc);
        if (!error) return line_from_dom(doc);
        if (error == simdjson::NUMBER_ERROR) return line_from_slow_parse(decoded);
        return std::nullopt;
    }
    if (error == simdjson::NUMBER_ERROR) return line_from_slow_parse(line);
    return std::nullopt;
}

}  // namespace orvel
