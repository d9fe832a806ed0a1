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
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The text under `key` of an object; `fallback` when the value is no object,
// the key is missing or its value is no string (readers of outside JSON).
std::string json_text_or(const Json& object, std::string_view key, std::string fallback = {});

// The value under `key` of an object; null when the value is no object or the key is missing.
const Json* json_member(const Json& object, std::string_view key);

// Decides whether a repeated key inside the object at `pointer` (a JSON
// pointer, "" for the document itself) fails the read. Where it doesn't,
// the last value wins.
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
Result<void> json_expect_list(const Json& value, std::string_view what);
// An object of texts; where a key repeats, the parser has kept the last.
Result<std::map<std::string, std::string>> json_text_map(const Json& value, std::string_view what);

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

// ---- Saved records described by one field table ----
//
// A saved record's format is a table with one row a field, in the file's key
// order: the key, named once, and how its value is read and written. The
// reader and the writer both walk that table, so a field can't be written and
// then forgotten on reading, nor read under one key and written under another.

// How the secret fields of a record are kept in its file. Made from the
// platform's protector (anything with protect() and unprotect_or_empty()):
// core holds no key and knows no cipher.
class JsonSecrets {
public:
    template <class Protector>
    explicit JsonSecrets(const Protector& protector)
        : m_open([&protector](std::string_view stored) { return protector.unprotect_or_empty(stored); }),
          m_seal([&protector](std::string_view plain) { return protector.protect(plain); }) {}

    // A plain value comes back as it stands; one that can't be opened (another
    // user's file, a lost key) as empty.
    std::string open(std::string_view stored) const { return m_open(stored); }
    Result<std::string> seal(std::string_view plain) const { return m_seal(plain); }

private:
    std::function<std::string(std::string_view)> m_open;
    std::function<Result<std::string>(std::string_view)> m_seal;
};

template <class Record>
struct JsonField {
    std::string_view key;
    // Stores the key's value in the record; a failure names `what`.
    std::function<Result<void>(const Json& value, std::string_view what, const JsonSecrets*, Record&)> read;
    // The value as the file holds it.
    std::function<Result<OrderedJson>(const Record&, const JsonSecrets*)> write;
    // For a default that is made afresh (a new secret) rather than constant:
    // called when a record that may lack keys lacks this one.
    std::function<void(Record&)> make_missing;
    // Whether a repeated key inside this field's value fails the read, given
    // the JSON pointer below the value ("" for the value itself). Unset: never,
    // so the last one wins.
    std::function<bool(std::string_view pointer)> repeats_fail_below;
    // A key the record may lack even where every other key must be there:
    // the member keeps its default then. For a key added to a record after
    // files of it were written.
    bool may_be_missing = false;
    // Whether the file leaves the key out for this record. Unset: never.
    std::function<bool(const Record&)> left_out;
};

enum class MissingKeys {
    fail,          // every key must be there
    keep_default,  // a missing key leaves the field at its default
};

// Keys the table doesn't name are skipped whatever they hold.
template <class Record>
struct JsonFormat {
    MissingKeys missing_keys;
    std::vector<JsonField<Record>> fields;
};

// "/a/b/c" gives "a" and "/b/c"; the token stays escaped, which our keys
// (no '~', no '/') never need.
std::pair<std::string_view, std::string_view> split_json_pointer(std::string_view pointer);
// Below an element of a list: "/3/a" gives "/a"; none when the first token is
// no index.
std::optional<std::string_view> json_pointer_below_element(std::string_view pointer);
// "settings.port" for the key "port" of "settings".
std::string json_field_what(std::string_view what, std::string_view key);
std::string json_missing_key(std::string_view what, std::string_view key);

// Repeated keys fail in the record itself and in the records nested in it;
// inside any other value (an open map, a value of an unknown key) the last
// one wins.
template <class Record>
bool repeats_fail_in(const JsonFormat<Record>& format, std::string_view pointer) {
    if (pointer.empty()) return true;
    auto [token, below] = split_json_pointer(pointer);
    for (const auto& field : format.fields) {
        if (field.key == token) return field.repeats_fail_below && field.repeats_fail_below(below);
    }
    return false;
}

// Reads one record, starting from its defaults; `what` names it in failures.
// `secrets` may be left out where the format has no secret field.
template <class Record>
Result<Record> read_json_record(const Json& value, const JsonFormat<Record>& format, std::string_view what,
                                const JsonSecrets* secrets = nullptr) {
    auto is_object = json_expect_object(value, what);
    if (!is_object) return tl::unexpected(is_object.error());
    Record record;
    for (const auto& field : format.fields) {
        auto found = value.find(field.key);
        if (found == value.end()) {
            if (format.missing_keys == MissingKeys::fail && !field.may_be_missing)
                return fail(json_missing_key(what, field.key));
            if (field.make_missing) field.make_missing(record);
            continue;
        }
        auto read = field.read(*found, json_field_what(what, field.key), secrets, record);
        if (!read) return tl::unexpected(read.error());
    }
    return record;
}

// The strict reader of a whole file holding one record.
template <class Record>
Result<Record> parse_json_record(std::string_view text, const JsonFormat<Record>& format, std::string_view what,
                                 const JsonSecrets* secrets = nullptr) {
    auto doc = parse_json_strict(text, [&format](std::string_view pointer) { return repeats_fail_in(format, pointer); });
    if (!doc) return tl::unexpected(doc.error());
    return read_json_record(*doc, format, what, secrets);
}

// The record's object, every field in the table's order. Fails only where a
// secret can't be sealed: a secret is never written in the clear.
template <class Record>
Result<OrderedJson> write_json_record(const Record& record, const JsonFormat<Record>& format,
                                      const JsonSecrets* secrets = nullptr) {
    OrderedJson out = OrderedJson::object();
    for (const auto& field : format.fields) {
        if (field.left_out && field.left_out(record)) continue;
        auto value = field.write(record, secrets);
        if (!value) return tl::unexpected(value.error());
        out[std::string(field.key)] = std::move(*value);
    }
    return out;
}

// ---- Rows of a field table, one builder a kind of value ----

// A row for one member: `read(value, what, secrets)` gives the member's value,
// `write(member, secrets)` the file's.
template <class Record, class T, class Read, class Write>
JsonField<Record> member_field(std::string_view key, T Record::*member, Read read, Write write) {
    return {
        .key = key,
        .read = [member, read](const Json& value, std::string_view what, const JsonSecrets* secrets,
                               Record& into) -> Result<void> {
            auto got = read(value, what, secrets);
            if (!got) return tl::unexpected(got.error());
            into.*member = static_cast<T>(std::move(*got));
            return {};
        },
        .write = [member, write](const Record& from, const JsonSecrets* secrets) -> Result<OrderedJson> {
            return write(from.*member, secrets);
        },
    };
}

// Values that the file holds just as memory does.
inline constexpr auto json_as_is = [](const auto& value, const JsonSecrets*) -> Result<OrderedJson> {
    return OrderedJson(value);
};

// A row for a member that holds no secret: `read(value, what)` gives it.
template <class Record, class T, class Read>
JsonField<Record> plain_field(std::string_view key, T Record::*member, Read read) {
    return member_field(
        key, member, [read](const Json& v, std::string_view what, const JsonSecrets*) { return read(v, what); },
        json_as_is);
}

// Gives the row a default made afresh when its key is missing (none: the
// member keeps its constant default).
template <class Record>
JsonField<Record> made_when_missing(JsonField<Record> row, std::string Record::*member, std::string (*make)()) {
    if (make) row.make_missing = [member, make](Record& r) { r.*member = make(); };
    return row;
}

// The value of a secret field in memory, opened; and as the file keeps it.
Result<std::string> json_secret(const Json& value, std::string_view what, const JsonSecrets* secrets);
Result<OrderedJson> json_sealed(const std::string& plain, const JsonSecrets* secrets);

template <class Record>
JsonField<Record> text_field(std::string_view key, std::string Record::*member,
                             std::string (*make_missing)() = nullptr) {
    return made_when_missing(plain_field(key, member, json_string), member, make_missing);
}

// A text kept sealed in the file and open in memory.
template <class Record>
JsonField<Record> secret_field(std::string_view key, std::string Record::*member,
                               std::string (*make_missing)() = nullptr) {
    return made_when_missing(member_field(key, member, json_secret, json_sealed), member, make_missing);
}

// A text a record may lack even where its other keys must be there (it
// reads as empty then); an empty one is left out of the file, as it was
// before the key existed.
template <class Record>
JsonField<Record> optional_text_field(std::string_view key, std::string Record::*member) {
    auto row = plain_field(key, member, json_string);
    row.may_be_missing = true;
    row.left_out = [member](const Record& record) { return (record.*member).empty(); };
    return row;
}

template <class Record>
JsonField<Record> flag_field(std::string_view key, bool Record::*member) {
    return plain_field(key, member, json_bool);
}

// Within the member type's range, written without fraction or exponent.
template <class Record, class Int>
JsonField<Record> integer_field(std::string_view key, Int Record::*member) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool> &&
                  std::numeric_limits<Int>::max() <= std::numeric_limits<std::int64_t>::max());
    return plain_field(key, member, [](const Json& v, std::string_view what) {
        return json_integer(v, what, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    });
}

template <class Record>
JsonField<Record> text_list_field(std::string_view key, std::vector<std::string> Record::*member) {
    return plain_field(key, member, json_string_list);
}

// An open map from text to text, written in the map's byte order.
template <class Record>
JsonField<Record> text_map_field(std::string_view key, std::map<std::string, std::string> Record::*member) {
    return plain_field(key, member, json_text_map);
}

// A nested record, or null for none.
template <class Record, class Nested>
JsonField<Record> optional_record_field(std::string_view key, std::optional<Nested> Record::*member,
                                        const JsonFormat<Nested>& format) {
    auto row = member_field(
        key, member,
        [&format](const Json& v, std::string_view what, const JsonSecrets* secrets) -> Result<std::optional<Nested>> {
            if (v.is_null()) return std::optional<Nested>();
            auto nested = read_json_record(v, format, what, secrets);
            if (!nested) return tl::unexpected(nested.error());
            return std::optional<Nested>(std::move(*nested));
        },
        [&format](const std::optional<Nested>& value, const JsonSecrets* secrets) -> Result<OrderedJson> {
            if (!value) return OrderedJson(nullptr);
            return write_json_record(*value, format, secrets);
        });
    row.repeats_fail_below = [&format](std::string_view pointer) { return repeats_fail_in(format, pointer); };
    return row;
}

// A list of nested records, in the list's order.
template <class Record, class Nested>
JsonField<Record> record_list_field(std::string_view key, std::vector<Nested> Record::*member,
                                    const JsonFormat<Nested>& format) {
    auto row = member_field(
        key, member,
        [&format](const Json& v, std::string_view what, const JsonSecrets* secrets) -> Result<std::vector<Nested>> {
            auto is_list = json_expect_list(v, what);
            if (!is_list) return tl::unexpected(is_list.error());
            std::vector<Nested> list;
            for (const Json& item : v) {
                auto nested = read_json_record(item, format, what, secrets);
                if (!nested) return tl::unexpected(nested.error());
                list.push_back(std::move(*nested));
            }
            return list;
        },
        [&format](const std::vector<Nested>& list, const JsonSecrets* secrets) -> Result<OrderedJson> {
            OrderedJson out = OrderedJson::array();
            for (const Nested& item : list) {
                auto nested = write_json_record(item, format, secrets);
                if (!nested) return nested;
                out.push_back(std::move(*nested));
            }
            return out;
        });
    row.repeats_fail_below = [&format](std::string_view pointer) {
        auto below = json_pointer_below_element(pointer);
        return below && repeats_fail_in(format, *below);
    };
    return row;
}

// Two-space indentation, keys in the value's order, "[]" and "{}" for empty
// containers, control characters escaped (\b \t \n \f \r, else \u00xx in
// lower case), everything else as UTF-8, no final line feed. Invalid UTF-8
// is replaced rather than thrown on.
std::string dump_pretty(const OrderedJson& value);
// No spaces or line feeds at all.
std::string dump_compact(const OrderedJson& value);
// The same text as nlohmann's dump() in that form, written without its
// byte-by-byte decoding for the usual strings: the body of every JSON answer
// and of every request sent upstream is made this way.
std::string dump_compact(const Json& value);

// The text of a JSON object with the value of its own member `key` (members
// of nested values aren't looked at) replaced by the JSON text `value`, every
// other byte as it was. Nothing when the text isn't one object whose keys are
// written plainly and once each (a key with an escape in it, or given twice,
// say) or has no such member: the caller writes its document anew instead.
// Meant for text already read as JSON; anything else is refused, not read.
std::optional<std::string> with_member_text(std::string_view object, std::string_view key, std::string_view value);

}  // namespace orvel
