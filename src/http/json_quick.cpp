#include "http/json_quick.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <simdjson.h>

namespace orvel::http {

namespace {

namespace dom = simdjson::dom;

// Longer texts go to the usual reader: simdjson takes some fifteen bytes of
// memory for each byte of text before the copy begins, where the usual
// reader builds only what it keeps and stops at the limit on values.
constexpr std::size_t k_longest_quick_text = 64 * 1024;

// Texts up to this long are read by a parser each thread keeps, rather than
// by one made and freed for the read with its five buffers; what it keeps is
// sized for this length, some 60 KiB.
constexpr std::size_t k_longest_kept_text = 4 * 1024;
thread_local dom::parser t_parser_of_short_texts;
// A chat with its conversation runs to several KiB. A parser made and freed
// for each would be the newest block of its thread's heap when it goes: the
// allocator then hands its pages back to the system and takes them again for
// the next request, page faults and all. A thread that reads such a text
// keeps a second parser, sized for this length (some 240 KiB).
constexpr std::size_t k_longest_kept_chat = 16 * 1024;
thread_local dom::parser t_parser_of_chats;

struct Budget {
    std::size_t items_left;
    std::size_t depth_limit;
    // Known to hold the whole text: values left out of the copy go uncounted.
    bool ample = false;

    bool take() {
        if (items_left == 0) return false;
        --items_left;
        return true;
    }
};

// The last value of `key` in an object.
std::optional<dom::element> last_field(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (dom::key_value_pair field : object)
        if (field.key == key) found = field.value;
    return found;
}

// The last item of `array` that is an object whose `member` is the text `value`.
std::optional<dom::element> last_item_where(dom::array array, std::string_view member, std::string_view value) {
    std::optional<dom::element> found;
    for (dom::element item : array) {
        if (item.type() != dom::element_type::OBJECT) continue;
        auto own = last_field(dom::object(item), member);
        if (own && own->type() == dom::element_type::STRING && std::string_view(*own) == value) found = item;
    }
    return found;
}

// Copies `from` into `*to`, with the types nlohmann's reader gives: a number
// without fraction or exponent is unsigned unless it is negative. With `to`
// null, only counts what the copy would hold against the budget. With `skim`,
// the array it names in the outermost object keeps only the item it names.
bool copy(dom::element from, nlohmann::json* to, Budget& budget, std::size_t depth, const JsonSkim* skim = nullptr) {
    if (!budget.take()) return false;
    switch (from.type()) {
    case dom::element_type::ARRAY: {
        if (depth + 1 > budget.depth_limit) return false;
        nlohmann::json::array_t* items = nullptr;
        if (to) {
            *to = nlohmann::json::array();
            items = &to->get_ref<nlohmann::json::array_t&>();
        }
        for (dom::element item : dom::array(from)) {
            nlohmann::json* slot = items ? &items->emplace_back() : nullptr;
            if (!copy(item, slot, budget, depth + 1)) return false;
        }
        return true;
    }
    case dom::element_type::OBJECT: {
        if (depth + 1 > budget.depth_limit) return false;
        nlohmann::json::object_t* fields = nullptr;
        if (to) {
            *to = nlohmann::json::object();
            fields = &to->get_ref<nlohmann::json::object_t&>();
        }
        for (dom::key_value_pair field : dom::object(from)) {
            if (!budget.take()) return false;
            // A key given twice keeps its last value, as nlohmann's reader does.
            nlohmann::json* slot = fields ? &(*fields)[std::string(field.key)] : nullptr;
            const bool skimmed = skim && slot && depth == 0 && field.key == skim->array &&
                                 field.value.type() == dom::element_type::ARRAY;
            if (!(skimmed && budget.ample) && !copy(field.value, skimmed ? nullptr : slot, budget, depth + 1))
                return false;
            if (!skimmed) continue;
            // Every item counted; one is kept. It fits, so its copy takes no more of the budget.
            *slot = nlohmann::json::array();
            if (auto item = last_item_where(dom::array(field.value), skim->member, skim->value)) {
                Budget counted{std::numeric_limits<std::size_t>::max(), budget.depth_limit};
                copy(*item, &slot->emplace_back(), counted, depth + 2);
            }
        }
        return true;
    }
    default:
        break;
    }
    if (!to) return true;
    switch (from.type()) {
    case dom::element_type::INT64: {
        std::int64_t value = std::int64_t(from);
        if (value < 0) *to = nlohmann::json::number_integer_t(value);
        else *to = nlohmann::json::number_unsigned_t(value);
        return true;
    }
    case dom::element_type::UINT64:
        *to = nlohmann::json::number_unsigned_t(std::uint64_t(from));
        return true;
    case dom::element_type::DOUBLE:
        *to = nlohmann::json::number_float_t(double(from));
        return true;
    case dom::element_type::STRING:
        *to = std::string(std::string_view(from));
        return true;
    case dom::element_type::BOOL:
        *to = bool(from);
        return true;
    case dom::element_type::NULL_VALUE:
        *to = nullptr;
        return true;
    default:
        return false;
    }
}

// Texts the two readers might read apart: simdjson's handling of a lone
// escaped surrogate, and "-0", an integer to nlohmann, unsigned after a copy.
bool needs_the_usual_reader(std::string_view text) {
    for (std::size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 2)) {
        if (at + 2 < text.size() && text[at + 1] == 'u' && (text[at + 2] == 'd' || text[at + 2] == 'D'))
            return true;
    }
    return text.find("-0") != std::string_view::npos;
}

// A text simdjson read, and whether its depth is known to be within the
// limit. simdjson counts a container with something in it one level deeper
// than the usual reader does: what it reads within the limit is within it,
// and what it finds too deep by one level may not be, so that is read again
// with one level more, and the caller holds the limit exactly then.
struct QuickRead {
    dom::element root;
    bool depth_checked = false;
};

// Reads a text that needs none of the usual reader's care. The root stays
// good until the parser's next read.
std::optional<QuickRead> read_quickly(std::string_view text, std::size_t depth_limit, dom::parser& one_off) {
    if (text.size() > k_longest_quick_text || needs_the_usual_reader(text)) return std::nullopt;
    const bool short_text = text.size() <= k_longest_kept_text;
    const bool chat_text = !short_text && text.size() <= k_longest_kept_chat;
    dom::parser& parser = short_text ? t_parser_of_short_texts : chat_text ? t_parser_of_chats : one_off;
    const std::size_t capacity = short_text ? k_longest_kept_text : chat_text ? k_longest_kept_chat : text.size();
    if (parser.capacity() != capacity || parser.max_depth() != depth_limit) {
        if (parser.allocate(capacity, depth_limit) != simdjson::SUCCESS) return std::nullopt;
    }
    QuickRead read{{}, true};
    auto error = parser.parse(text.data(), text.size()).get(read.root);
    if (error == simdjson::DEPTH_ERROR) {
        read.depth_checked = false;
        if (one_off.allocate(text.size(), depth_limit + 1) != simdjson::SUCCESS) return std::nullopt;
        error = one_off.parse(text.data(), text.size()).get(read.root);
    }
    if (error != simdjson::SUCCESS) return std::nullopt;
    return read;
}

// Whether no container in `value` lies more than `depth_limit` deep, counted
// as the usual reader counts (the outermost container is 1 deep).
bool within_depth(dom::element value, std::size_t depth_limit) {
    if (value.type() == dom::element_type::ARRAY) {
        if (depth_limit == 0) return false;
        for (dom::element item : dom::array(value))
            if (!within_depth(item, depth_limit - 1)) return false;
    } else if (value.type() == dom::element_type::OBJECT) {
        if (depth_limit == 0) return false;
        for (dom::key_value_pair field : dom::object(value))
            if (!within_depth(field.value, depth_limit - 1)) return false;
    }
    return true;
}

std::optional<nlohmann::json> read(std::string_view text, std::size_t item_limit, std::size_t depth_limit,
                                   const JsonSkim* skim) {
    dom::parser one_off;
    auto read = read_quickly(text, depth_limit, one_off);
    if (!read) return std::nullopt;
    nlohmann::json doc;
    // Every value and key takes a byte of the text at least: a text no longer
    // than the budget, read within the depth, can pass neither limit, and
    // what is left out of the document needn't be counted.
    Budget budget{item_limit, depth_limit, read->depth_checked && text.size() <= item_limit};
    if (!copy(read->root, &doc, budget, 0, skim)) return std::nullopt;
    return doc;
}

}  // namespace

std::optional<nlohmann::json> read_json_quickly(std::string_view text, std::size_t item_limit,
                                                std::size_t depth_limit) {
    return read(text, item_limit, depth_limit, nullptr);
}

std::optional<nlohmann::json> read_json_quickly(std::string_view text, std::size_t item_limit,
                                                std::size_t depth_limit, const JsonSkim& skim) {
    return read(text, item_limit, depth_limit, &skim);
}

QuickString json_string_quickly(std::string_view text, std::initializer_list<JsonStep> path,
                                std::size_t depth_limit) {
    dom::parser one_off;
    auto read = read_quickly(text, depth_limit, one_off);
    if (!read || (!read->depth_checked && !within_depth(read->root, depth_limit))) return {};
    std::optional<dom::element> at = read->root;
    QuickString found{true, std::nullopt};
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string_view>(&step)) {
            if (at->type() != dom::element_type::OBJECT) return found;
            at = last_field(dom::object(*at), *key);
        } else {
            if (at->type() != dom::element_type::ARRAY) return found;
            dom::element item;
            if (dom::array(*at).at(std::get<std::size_t>(step)).get(item) != simdjson::SUCCESS) return found;
            at = item;
        }
        if (!at) return found;
    }
    if (at->type() == dom::element_type::STRING) found.text = std::string(std::string_view(*at));
    return found;
}

}  // namespace orvel::http
