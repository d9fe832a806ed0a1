/*
 * Turns the job records into JSON and back through one table of fields per record, so reading and
 * writing share their keys and order. The job's table refers to those of the scope and the
 * command, and read_record takes every level either as an object or as an array. A field's place
 * in its table is therefore part of the format: the array form goes by it, and
 * job_key_repeat_fails names two places by number. A failed value at any depth fails the whole
 * read.
 */
#include "tools/browser/job_records.hpp"

#include <fmt/format.h>

namespace orvel {
namespace {

// The parser stores 5 as unsigned, but a Json made in code from a signed 5 is a signed integer,
// hence the second test. -1 fails both, and so does 5.0, which is held as a floating-point number.
Result<std::uint64_t> json_u64(const Json& value, std::string_view what) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
    return fail(fmt::format("{}: a whole number from 0 up is needed", what));
}

template <class Record>
JsonField<Record> count_field(std::string_view key, std::uint64_t Record::*member) {
    return plain_field(key, member, json_u64);
}

// Any JSON value, kept as it came.
template <class Record>
JsonField<Record> value_field(std::string_view key, Json Record::*member) {
    // No type is refused: null, a number or an object all pass. Writing converts from Json, whose
    // keys are sorted, so keys inside the value come out sorted and not in the order they arrived.
    return member_field(
        key, member, [](const Json& v, std::string_view, const JsonSecrets*) -> Result<Json> { return v; },
        [](const Json& v, const JsonSecrets*) -> Result<OrderedJson> { return OrderedJson(v); });
}

// The value itself must be a list, but its elements may be of any type, mixed ones included. An
// empty list is written as [] and not as null.
template <class Record>
JsonField<Record> value_list_field(std::string_view key, std::vector<Json> Record::*member) {
    return member_field(
        key, member,
        [](const Json& v, std::string_view what, const JsonSecrets*) -> Result<std::vector<Json>> {
            auto is_list = json_expect_list(v, what);
            if (!is_list) return tl::unexpected(is_list.error());
            return std::vector<Json>(v.begin(), v.end());
        },
        [](const std::vector<Json>& list, const JsonSecrets*) -> Result<OrderedJson> {
            OrderedJson out = OrderedJson::array();
            for (const Json& item : list) out.push_back(OrderedJson(item));
            return out;
        });
}

// A record as an object, or as the array of its values in declared order
// (a shorter array leaves the rest at their defaults).
template <class Record>
Result<Record> read_record(const Json& value, const JsonFormat<Record>& format, std::string_view what) {
    // Everything but an array goes this way, wrong types such as a number or text included.
    if (!value.is_array()) return read_json_record(value, format, what);
    // Keeps the index below within the table. A scope has five fields: six values fail, while two
    // set sites and actions and leave max_seconds at 600.
    if (value.size() > format.fields.size()) return fail(fmt::format("{}: more values than fields", what));
    Record record;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& field = format.fields[i];
        // The value is matched by position alone; the key serves to name the field in a failure.
        // Reading stops at the first bad value and the half-filled record is dropped.
        auto read = field.read(value[i], json_field_what(what, field.key), nullptr, record);
        if (!read) return tl::unexpected(read.error());
    }
    return record;
}

// The functions keep a reference to `format`, so it must outlive the field; the static tables
// below do. Since the nested value goes through read_record too, an object may hold its scope as
// an array.
template <class Record, class Nested>
JsonField<Record> nested_field(std::string_view key, Nested Record::*member, const JsonFormat<Nested>& format) {
    return member_field(
        key, member,
        [&format](const Json& v, std::string_view what, const JsonSecrets*) { return read_record(v, format, what); },
        [&format](const Nested& nested, const JsonSecrets*) { return write_json_record(nested, format); });
}

template <class Record, class Nested>
JsonField<Record> nested_list_field(std::string_view key, std::vector<Nested> Record::*member,
                                    const JsonFormat<Nested>& format) {
    return member_field(
        key, member,
        [&format](const Json& v, std::string_view what, const JsonSecrets*) -> Result<std::vector<Nested>> {
            auto is_list = json_expect_list(v, what);
            if (!is_list) return tl::unexpected(is_list.error());
            std::vector<Nested> list;
            // All or nothing: one bad element fails the list, and those read before it are
            // discarded.
            for (const Json& item : v) {
                auto nested = read_record(item, format, what);
                if (!nested) return tl::unexpected(nested.error());
                list.push_back(std::move(*nested));
            }
            return list;
        },
        [&format](const std::vector<Nested>& list, const JsonSecrets*) -> Result<OrderedJson> {
            OrderedJson out = OrderedJson::array();
            for (const Nested& item : list) out.push_back(*write_json_record(item, format));
            return out;
        });
}

// A missing key keeps what JobScope's initialisers set, so {} reads as the default scope. New
// fields belong at the end: one put in between would shift the later values of a scope stored as
// an array.
const JsonFormat<JobScope>& scope_format() {
    static const JsonFormat<JobScope> format{MissingKeys::keep_default,
                                             {
                                                 text_list_field("sites", &JobScope::sites),
                                                 text_list_field("actions", &JobScope::actions),
                                                 count_field("max_seconds", &JobScope::max_seconds),
                                                 count_field("max_credits", &JobScope::max_credits),
                                                 count_field("max_downloads", &JobScope::max_downloads),
                                             }};
    return format;
}

// args, result and error take any JSON value. When their keys are missing, args stays an empty
// object and the other two stay null.
const JsonFormat<BrowserCommand>& command_format() {
    using C = BrowserCommand;
    static const JsonFormat<C> format{MissingKeys::keep_default,
                                      {
                                          text_field("id", &C::id),
                                          text_field("idempotency_key", &C::idempotency_key),
                                          text_field("action", &C::action),
                                          value_field("args", &C::args),
                                          count_field("credit_cost", &C::credit_cost),
                                          text_field("status", &C::status),
                                          integer_field("created_at", &C::created_at),
                                          integer_field("started_at", &C::started_at),
                                          integer_field("updated_at", &C::updated_at),
                                          value_field("result", &C::result),
                                          value_field("error", &C::error),
                                      }};
    return format;
}

// Counted from 0, scope is at 4 and commands at 16, the numbers job_key_repeat_fails relies on;
// moving either means changing them there. The two nested tables are finished while this one is
// being built, so at exit they are destroyed after it and its references hold.
const JsonFormat<BrowserJob>& job_format() {
    using J = BrowserJob;
    static const JsonFormat<J> format{MissingKeys::keep_default,
                                      {
                                          text_field("id", &J::id),
                                          text_field("goal", &J::goal),
                                          text_field("acceptance", &J::acceptance),
                                          text_field("requested_by", &J::requested_by),
                                          nested_field("scope", &J::scope, scope_format()),
                                          text_field("status", &J::status),
                                          integer_field("created_at", &J::created_at),
                                          integer_field("updated_at", &J::updated_at),
                                          integer_field("approved_at", &J::approved_at),
                                          integer_field("expires_at", &J::expires_at),
                                          count_field("credits_used", &J::credits_used),
                                          flag_field("cancel_requested", &J::cancel_requested),
                                          flag_field("permission_revoked", &J::permission_revoked),
                                          value_field("page", &J::page),
                                          value_list_field("evidence", &J::evidence),
                                          value_field("error", &J::error),
                                          nested_list_field("commands", &J::commands, command_format()),
                                      }};
    return format;
}

// Digits alone count: "12" is an index, while "", "-" and "+1" are not. The number's size isn't
// looked at, since the callers need just the shape.
bool is_index(std::string_view token) {
    return !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<JobScope> read_job_scope(const Json& value) { return read_record(value, scope_format(), "scope"); }

Result<BrowserCommand> read_browser_command(const Json& value) {
    return read_record(value, command_format(), "action");
}

Result<BrowserJob> read_browser_job(const Json& value) { return read_record(value, job_format(), "job"); }

bool job_key_repeat_fails(std::string_view pointer) {
    // An empty pointer is the job itself, whose own keys must not repeat.
    if (pointer.empty()) return true;
    auto [field, below] = split_json_pointer(pointer);
    // The scope is known by its key or, in a job given as an array, by its place. "/scope" and
    // "/4" give true.
    if (field == "scope" || field == "4") return below.empty();
    // The list itself isn't a record, so the pointer must go one step further, to an element, and
    // stop there: "/commands/2" gives true, "/commands/2/args" false, as args is a free value.
    if (field == "commands" || field == "16") {
        auto [element, inside] = split_json_pointer(below);
        return is_index(element) && inside.empty();
    }
    return false;
}

// args may be any JSON value, so its type and that of "base64" are tested before the text is taken
// by reference, which throws on another type. An empty text counts as no content.
bool holds_upload_content(const BrowserCommand& command) {
    if (command.action != "upload" || !command.args.is_object()) return false;
    auto content = command.args.find("base64");
    return content != command.args.end() && content->is_string() && !content->get_ref<const std::string&>().empty();
}

void drop_upload_content(BrowserCommand& command) {
    // Without the test, the assignment would add a "base64" key to actions that never had one. A
    // second call does nothing, as the emptied text no longer counts as content.
    if (holds_upload_content(command)) command.args["base64"] = "";
}

OrderedJson browser_job_file_json(const BrowserJob& job) { return *write_json_record(job, job_format()); }

// Converting to Json is what sorts the keys: the file form starts with id and goal, this one with
// acceptance and approved_at.
Json browser_job_json(const BrowserJob& job) { return Json(browser_job_file_json(job)); }

// An upload's content is still in args here unless drop_upload_content was called on the command
// before.
Json browser_command_json(const BrowserCommand& command) {
    return Json(*write_json_record(command, command_format()));
}

}  // namespace orvel
