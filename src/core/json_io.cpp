/*
 * Turns JSON text into a value tree, takes checked values out of such a tree, and writes trees
 * back as text. Parsing drives StrictDomBuilder through nlohmann's SAX interface, so a repeated
 * key can stop the read while the tree is still being built. The typed readers then pull values
 * out of the finished tree; a mismatch becomes a failed Result naming the caller's `what`, and the
 * record, list and map readers pass up the first one they meet. Writing uses nlohmann's dump for
 * OrderedJson and a recursive writer for Json. with_member_text works without a tree: it walks the
 * raw bytes and splices in one value.
 */
#include "core/json_io.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace orvel {
namespace {

// Builds the value tree like nlohmann's own DOM parser, and also keeps the
// keys seen in each open object, so that a repeated key is caught where it
// matters.
class StrictDomBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StrictDomBuilder(const DuplicateRule& fails_at) : m_fails_at(fails_at) {}

    // Scalars go through put(), which always returns true, so a scalar never stops the parse.
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    // The parser hands over its own buffer by non-const reference, so the text can be moved out
    // instead of copied.
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    // JSON text has no binary values; the SAX interface requires the handler all the same.
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    // The size hint is ignored: JSON text doesn't tell a container's length in advance.
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Runs before the key's value arrives, so the key is parked in the frame until place() uses
    // it. Where the rule lets a repeat through, the same key is parked again and the later value
    // overwrites the earlier one.
    bool key(string_t& k) override {
        Frame& top = m_stack.back();
        // The insert must come first, since it both records the key and tells whether it is new.
        // The pointer is then built for repeats only, not for every key.
        if (!top.keys.insert(k).second && repeat_fails(pointer())) {
            m_error = fmt::format("the key \"{}\" appears twice", k);
            return false;
        }
        top.key = k;
        return true;
    }

    // Returning false ends the parse. A message that is already there is kept.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (m_error.empty()) m_error = ex.what();
        return false;
    }

    // Moves the tree out, so it is to be called once, after a parse that succeeded.
    Json take() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

private:
    // An open container. Each keeps only its own step from its parent: a
    // pointer per level would make the memory grow with the square of the
    // depth, gigabytes for a damaged file of a few ten kilobytes.
    struct Frame {
        // Points into the parent container. This stays valid because a parent gets no new element
        // while a child is open, so its array can't reallocate under the pointer; the child's
        // frame is popped before the parent grows again.
        Json* value;
        std::string step;  // "/" and the escaped key or index; empty for the document
        // Filled for objects only; stays empty for an array.
        std::set<std::string> keys;
        // The key whose value comes next, set by key() and read by place().
        std::string key;
    };

    // An empty rule must be tested before the call, as calling an empty std::function throws. It
    // means that every repeat fails.
    bool repeat_fails(const std::string& pointer) const { return !m_fails_at || m_fails_at(pointer); }

    // The pointer of the innermost open container, made only when a rule needs it.
    std::string pointer() const {
        // Joins the steps from the document inwards: "", "/devices" and "/3" give "/devices/3".
        std::string out;
        for (const Frame& frame : m_stack) out += frame.step;
        return out;
    }

    // JSON pointer escaping in one pass, so the '~' of an escape just written isn't escaped again:
    // "a/b~c" becomes "a~1b~0c".
    static std::string escape_token(const std::string& token) {
        std::string out;
        for (char c : token) {
            if (c == '~') out += "~0";
            else if (c == '/') out += "~1";
            else out += c;
        }
        return out;
    }

    // Places a finished value in its container; gives where it now lives and
    // the step that leads there from the container.
    std::pair<Json*, std::string> place(Json v) {
        // No container is open, so this value is the document itself.
        if (m_stack.empty()) {
            m_root = std::move(v);
            return {&m_root, ""};
        }
        Frame& top = m_stack.back();
        if (top.value->is_object()) {
            // Creates the slot for a new key or finds the old one for a permitted repeat; the
            // assignment then replaces what was there, so the last value wins.
            Json& slot = (*top.value)[top.key];
            slot = std::move(v);
            return {&slot, "/" + escape_token(top.key)};
        }
        // The size before the append is the new element's index. Its address is taken after the
        // append, which may move the whole array.
        std::size_t index = top.value->size();
        top.value->push_back(std::move(v));
        return {&top.value->back(), "/" + std::to_string(index)};
    }

    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    bool open(Json container) {
        // The container goes into its parent while still empty and is filled there through the
        // pointer, so closing it takes no further move.
        auto [where, step] = place(std::move(container));
        m_stack.push_back(Frame{where, std::move(step), {}, {}});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    // A reference, not a copy: the rule must outlive the builder. It does in parse_json_strict,
    // where the builder is a local and the rule a parameter.
    const DuplicateRule& m_fails_at;
    Json m_root;
    std::vector<Frame> m_stack;
    std::string m_error;
};

// nlohmann calls integers and floats alike "number", which is why json_integer words the float
// case itself.
std::string type_phrase(const Json& value) { return value.type_name(); }

}  // namespace

Result<Json> parse_json_strict(std::string_view text, const DuplicateRule& fails_at) {
    // The lexer would skip a byte-order mark silently; our formats don't allow one.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("the text starts with a byte-order mark");
    // The lexer takes a NUL byte for the end of the text, so whatever followed
    // one would be ignored; JSON has no place for a raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) return fail("the text holds a NUL byte");
    StrictDomBuilder builder(fails_at);
    // The `true` makes anything but white space after the document an error; the `false` keeps
    // comments an error instead of skipping them.
    bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fail(builder.error().empty() ? "not JSON" : builder.error());
    return builder.take();
}

// Works on the text alone. For "/devices", "/devices/3" leaves "/3" and passes. "/devices2/3"
// leaves "2/3", which lacks the slash, and "/devices/3/name" has a second slash among what must be
// digits, so both give false.
bool is_element_of(std::string_view pointer, std::string_view array_pointer) {
    if (!pointer.starts_with(array_pointer)) return false;
    pointer.remove_prefix(array_pointer.size());
    if (pointer.size() < 2 || pointer[0] != '/') return false;
    for (char c : pointer.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Result<std::string> json_string(const Json& value, std::string_view what) {
    if (!value.is_string()) return fail(fmt::format("{}: expected a string, got {}", what, type_phrase(value)));
    return value.get<std::string>();
}

Result<bool> json_bool(const Json& value, std::string_view what) {
    if (!value.is_boolean()) return fail(fmt::format("{}: expected true or false, got {}", what, type_phrase(value)));
    return value.get<bool>();
}

// The parser stores integers without a minus sign as unsigned and negative ones as signed, so each
// kind has its own range check.
Result<std::int64_t> json_integer(const Json& value, std::string_view what, std::int64_t min,
                                  std::int64_t max) {
    auto out_of_range = [&] {
        return fail(fmt::format("{}: expected an integer from {} to {}", what, min, max));
    };
    // Must come before the test below, because is_number_integer() is also true for unsigned
    // values. Read as signed, 9223372036854775808 would turn negative.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // A negative `max` is ruled out first, since its cast to unsigned would give a huge limit.
        // The check against `max` then ensures that `v` fits a signed integer before it is cast
        // for the one against `min`. With a range of 1 to 65535, 70000 fails the second test and 0
        // the third.
        if (max < 0 || v > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(v) < min) {
            return out_of_range();
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < min || v > max) return out_of_range();
        return v;
    }
    return fail(fmt::format("{}: expected an integer, got {}", what,
                            value.is_number_float() ? "a fraction or exponent" : type_phrase(value)));
}

Result<std::int64_t> json_i64(const Json& value, std::string_view what) {
    return json_integer(value, what, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

// All or nothing: the first item that isn't a string fails the whole list. An empty array gives an
// empty list.
Result<std::vector<std::string>> json_string_list(const Json& value, std::string_view what) {
    if (!value.is_array()) return fail(fmt::format("{}: expected a list, got {}", what, type_phrase(value)));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Json& item : value) {
        auto s = json_string(item, what);
        if (!s) return tl::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// The pointer leads into `object` and is good only while that lives unchanged. A key holding null
// counts as present. find() on a value that is no object finds nothing, so callers check the type
// first to get the fitting message.
Result<const Json*> json_required(const Json& object, std::string_view key, std::string_view what) {
    auto it = object.find(key);
    if (it == object.end()) return fail(json_missing_key(what, key));
    return &*it;
}

Result<void> json_expect_object(const Json& value, std::string_view what) {
    if (!value.is_object()) return fail(fmt::format("{}: expected an object, got {}", what, type_phrase(value)));
    return {};
}

Result<void> json_expect_list(const Json& value, std::string_view what) {
    if (!value.is_array()) return fail(fmt::format("{}: expected a list, got {}", what, type_phrase(value)));
    return {};
}

Result<std::map<std::string, std::string>> json_text_map(const Json& value, std::string_view what) {
    auto is_object = json_expect_object(value, what);
    if (!is_object) return tl::unexpected(is_object.error());
    std::map<std::string, std::string> map;
    for (const auto& [key, item] : value.items()) {
        auto text = json_string(item, what);
        if (!text) return tl::unexpected(text.error());
        map[key] = std::move(*text);
    }
    return map;
}

// Both parts are views into the argument's text. The second keeps its leading slash so that it can
// be split again; for "/a" it is empty, and for "" both are.
std::pair<std::string_view, std::string_view> split_json_pointer(std::string_view pointer) {
    if (pointer.starts_with('/')) pointer.remove_prefix(1);
    auto slash = pointer.find('/');
    if (slash == std::string_view::npos) return {pointer, {}};
    return {pointer.substr(0, slash), pointer.substr(slash)};
}

// An empty result and none differ: "/3" gives an empty view, meaning the element itself, while
// "/name/x" gives none.
std::optional<std::string_view> json_pointer_below_element(std::string_view pointer) {
    auto [index, below] = split_json_pointer(pointer);
    // Without this an empty token would pass the digit loop as an index.
    if (index.empty()) return std::nullopt;
    for (char c : index) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return below;
}

std::string json_field_what(std::string_view what, std::string_view key) { return fmt::format("{}.{}", what, key); }

std::string json_missing_key(std::string_view what, std::string_view key) {
    return fmt::format("{}: \"{}\" is missing", what, key);
}

// open() returns plain text rather than a Result, so only a value of the wrong type makes this
// fail.
Result<std::string> json_secret(const Json& value, std::string_view what, const JsonSecrets* secrets) {
    ORVEL_CHECK(secrets);  // a format with a secret field is always read with its secrets
    auto stored = json_string(value, what);
    if (!stored) return stored;
    return secrets->open(*stored);
}

Result<OrderedJson> json_sealed(const std::string& plain, const JsonSecrets* secrets) {
    ORVEL_CHECK(secrets);
    auto sealed = secrets->seal(plain);
    // A failed seal is passed up, so the plain text never takes the sealed value's place.
    if (!sealed) return tl::unexpected(sealed.error());
    return OrderedJson(std::move(*sealed));
}

// Values are stored as they are read, texts before integers, so after a failure the targets of the
// earlier fields have already changed.
Result<void> json_read_record(const Json& object, std::string_view what, std::initializer_list<RequiredText> texts,
                              std::initializer_list<RequiredInt> integers) {
    auto is_object = json_expect_object(object, what);
    if (!is_object) return tl::unexpected(is_object.error());
    for (const auto& field : texts) {
        auto raw = json_required(object, field.key, what);
        if (!raw) return tl::unexpected(raw.error());
        // The outer star opens the Result, the inner one follows the pointer it holds.
        auto text = json_string(**raw, fmt::format("{}.{}", what, field.key));
        if (!text) return tl::unexpected(text.error());
        *field.into = std::move(*text);
    }
    for (const auto& field : integers) {
        auto raw = json_required(object, field.key, what);
        if (!raw) return tl::unexpected(raw.error());
        auto n = json_i64(**raw, fmt::format("{}.{}", what, field.key));
        if (!n) return tl::unexpected(n.error());
        *field.into = *n;
    }
    return {};
}

std::string dump_pretty(const OrderedJson& value) {
    // Two spaces a level; `false` leaves non-ASCII text as UTF-8; `replace` puts U+FFFD for
    // invalid bytes where the default handler would throw.
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const OrderedJson& value) {
    // An indent of -1 means one line without any spacing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// What a byte of a string asks of the writer: 1 an escape (a quote, a
// backslash, a control character), 2 a check of the UTF-8 it is part of.
constexpr std::array<unsigned char, 256> k_byte_needs = [] {
    // Zero, the start value, marks a byte that is copied as it stands.
    std::array<unsigned char, 256> needs{};
    for (int c = 0; c < 0x20; ++c) needs[c] = 1;
    needs['"'] = needs['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) needs[c] = 2;
    return needs;
}();

// A string as nlohmann writes it (not ASCII-only, invalid UTF-8 replaced).
// Text with no invalid UTF-8 in it, nearly all there is, is copied a run at a time.
void write_string(const std::string& text, std::string& out) {
    // ORs the needs of all bytes together, so one pass tells which of the ways below applies.
    // "café" gives 2 alone: it is checked as UTF-8, then copied whole.
    unsigned char needs = 0;
    for (unsigned char c : text) needs |= k_byte_needs[c];
    // Pure ASCII skips the UTF-8 check. Invalid text goes to nlohmann, whose output already has
    // its quotes and escapes, hence the early return.
    if ((needs & 2) && !is_valid_utf8(text)) {
        out += Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    if (!(needs & 1)) {
        out += text;
        out += '"';
        return;
    }
    // The start of the bytes not yet copied. For a"b the quote at 1 flushes "a", `run` becomes 2,
    // the escape is written, and the final append adds "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes marked 2 have passed the UTF-8 check by now and travel with the run.
        if (k_byte_needs[c] != 1) continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        }
    }
    // When the last byte was escaped, `run` equals the size and this appends nothing.
    out.append(text, run, std::string::npos);
    out += '"';
}

// Appends to `out` and calls itself for each nested value, so call depth follows the nesting. Keys
// come out in the object's own sorted order.
void write_compact(const Json& value, std::string& out) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
            if (!first) out += ',';
            first = false;
            write_string(key, out);
            out += ':';
            write_compact(item, out);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Json::array_t&>()) {
            if (!first) out += ',';
            first = false;
            write_compact(item, out);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        write_string(value.get_ref<const std::string&>(), out);
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_integer:
        fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
        return;
    // Kept apart from the signed case so that values above the signed maximum don't print as
    // negative.
    case Json::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
        return;
    default:
        // Floats keep nlohmann's own way of writing them; binary and
        // discarded values its own forms.
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
}

}  // namespace

std::string dump_compact(const Json& value) {
    std::string out;
    out.reserve(256);
    write_compact(value, out);
    return out;
}

namespace {

// Just the four characters JSON allows; std::isspace would also take form feeds and vertical tabs.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
    // May be the text's size, so callers check it before they index.
    return at;
}

// Past the string that starts at `at` (its opening quote); npos when it
// doesn't end. A quote ends it unless an odd run of backslashes comes before.
std::size_t past_json_string(std::string_view text, std::size_t at) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* from = begin + at + 1;
    while (from < end) {
        const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (!quote) return std::string_view::npos;
        std::size_t backslashes = 0;
        // Counts back no further than `from`. In "a\"b" the quote at 3 follows one backslash and
        // is passed over; the one at 5 follows none, and the result is 6. Two backslashes before a
        // quote escape each other, so that quote ends the string.
        for (const char* p = quote; p > from && p[-1] == '\\'; --p) ++backslashes;
        if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - begin) + 1;
        from = quote + 1;
    }
    return std::string_view::npos;
}

// The bytes that matter while a container is skipped.
constexpr std::array<bool, 256> k_json_structure = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : {'"', '{', '}', '[', ']'}) table[c] = true;
    return table;
}();

// Past the value that starts at `at`; npos when it doesn't end. Containers
// are skipped by their brackets, strings inside them as strings.
std::size_t past_json_value(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '"') return past_json_string(text, at);
    // A number or a word runs to the next delimiter and isn't checked. Where no value stands, the
    // result is `at` itself, which the caller must test for.
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_json_space(text[at]))
            ++at;
        return at;
    }
    // The first byte here is an opening bracket, so `depth` is at least 1 before any closing one
    // lowers it. Both kinds share the count: {"a":[1]} goes 1, 2, 1, 0 and ends past the last
    // brace.
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (!k_json_structure[static_cast<unsigned char>(c)]) {
            ++at;
        } else if (c == '"') {
            // Jumping over the whole string keeps brackets inside it out of the count.
            at = past_json_string(text, at);
            if (at == std::string_view::npos) return at;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++at;
        } else if (--depth == 0) {
            return at + 1;
        } else {
            ++at;
        }
    }
    return std::string_view::npos;
}

// More members than a request of ours has: such a text is written anew.
constexpr std::size_t k_most_members_in_place = 64;

}  // namespace

std::optional<std::string> with_member_text(std::string_view object, std::string_view key, std::string_view value) {
    constexpr auto npos = std::string_view::npos;
    // Views into `object`, held in a fixed array so that the check for repeats allocates nothing.
    std::array<std::string_view, k_most_members_in_place> names;
    std::size_t count = 0;
    std::optional<std::pair<std::size_t, std::size_t>> found;  // the value's [start, end)
    std::size_t at = skip_json_space(object, 0);
    if (at >= object.size() || object[at] != '{') return std::nullopt;
    at = skip_json_space(object, at + 1);
    if (at < object.size() && object[at] == '}') return std::nullopt;
    while (true) {
        // This also refuses a comma with no member after it, and a member beyond the array's room.
        if (at >= object.size() || object[at] != '"' || count == names.size()) return std::nullopt;
        const std::size_t key_end = past_json_string(object, at);
        if (key_end == npos) return std::nullopt;
        // `key_end` lies past the closing quote, so both quotes come off the length: in {"a":1}, 4
        // - 1 - 2 leaves one character.
        const std::string_view name = object.substr(at + 1, key_end - at - 2);
        // A key given twice is read one way by one reader and another way
        // by the next.
        const auto seen = names.begin() + static_cast<std::ptrdiff_t>(count);
        if (name.find('\\') != npos || std::find(names.begin(), seen, name) != seen) return std::nullopt;
        names[count++] = name;
        at = skip_json_space(object, key_end);
        if (at >= object.size() || object[at] != ':') return std::nullopt;
        const std::size_t start = skip_json_space(object, at + 1);
        const std::size_t end = past_json_value(object, start);
        // Equal positions mean that no value follows the colon, as in {"a":}.
        if (end == npos || end == start) return std::nullopt;
        // The scan goes on after a hit, since a later repeat or a broken rest must still refuse
        // the text.
        if (name == key) found.emplace(start, end);
        at = skip_json_space(object, end);
        if (at >= object.size()) return std::nullopt;
        if (object[at] == '}') break;
        if (object[at] != ',') return std::nullopt;
        at = skip_json_space(object, at + 1);
    }
    // Only white space may follow the closing brace, so two objects in a row are refused.
    if (skip_json_space(object, at + 1) != object.size() || !found) return std::nullopt;
    std::string out;
    out.reserve(object.size() + value.size());
    // For the key b and the value 30, {"a":1,"b":2} has its value at [11, 12) and becomes
    // {"a":1,"b":30}. The value goes in unchecked, so a string must bring its own quotes and
    // escapes.
    out.append(object.substr(0, found->first)).append(value).append(object.substr(found->second));
    return out;
}

// A key that holds null gives a pointer to that null value, not a null pointer. The pointer is
// good only while `object` lives unchanged.
const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Nothing is converted: a number under the key gives the fallback, not its digits. An empty string
// that is present is returned as it is.
std::string json_text_or(const Json& object, std::string_view key, std::string fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace orvel
