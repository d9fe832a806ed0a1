/*
 * Turns a call's named JSON arguments into C++ values, or into the error text that answers the
 * call. arg_text, arg_flag, arg_unsigned and arg_texts go through read_arg, which looks the key up
 * with find_arg, hands the value to a type check and wraps a failure with the key and command
 * name. arg_value and arg_optional_text call find_arg themselves, as one has no type to check and
 * the other accepts a missing key. Lookup errors are passed on unwrapped because they already name
 * both.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace orvel {

std::string json_value_description(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    // dump() writes 5.0 as `5.0`, so the message still tells a float from the integer 5.
    case T::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump() adds the quotes and escapes; the replace handler keeps it from throwing on bytes that
    // aren't valid UTF-8.
    case T::string: return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: break;
    }
    return "value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_value_description(value), expected);
}

namespace detail {

// The pointer leads into call.args, so it holds only while the call lives unchanged. Arguments
// that are neither bytes nor an object, such as null or an array, count as a missing key.
Result<const nlohmann::json*> find_arg(const CommandCall& call, std::string_view key) {
    if (call.args.is_binary())
        return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                call.name, key));
    if (call.args.is_object()) {
        auto found = call.args.find(key);
        if (found != call.args.end()) return &*found;
    }
    return fail(fmt::format("command {} missing required key {}", call.name, key));
}

// A 5 sent as `email` to `account_sign_in` reads: invalid args `email` for command
// `account_sign_in`: invalid type: integer `5`, expected a string.
std::string invalid_args(const CommandCall& call, std::string_view key, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name, message);
}

}  // namespace detail

namespace {

// Reads the value at `key` with `read`, which gives the value or the JSON
// reader's message.
template <class T, class Read>
Result<T> read_arg(const CommandCall& call, std::string_view key, Read read) {
    auto value = detail::find_arg(call, key);
    if (!value) return tl::unexpected(value.error());
    Result<T> read_value = read(**value);
    if (!read_value) return fail(detail::invalid_args(call, key, read_value.error()));
    return read_value;
}

Result<std::string> text_of(const nlohmann::json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.get<std::string>();
}

}  // namespace

Result<std::string> arg_text(const CommandCall& call, std::string_view key) {
    return read_arg<std::string>(call, key, text_of);
}

Result<bool> arg_flag(const CommandCall& call, std::string_view key) {
    return read_arg<bool>(call, key, [](const nlohmann::json& v) -> Result<bool> {
        if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
        return v.get<bool>();
    });
}

Result<std::uint64_t> arg_unsigned(const CommandCall& call, std::string_view key) {
    return read_arg<std::uint64_t>(call, key, [](const nlohmann::json& v) -> Result<std::uint64_t> {
        // Parsed JSON holds 5 as unsigned, a value built in code as signed.
        if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
            return v.get<std::uint64_t>();
        // Only negative integers get this far: -3 has the right type but the wrong range. 5.0 is a
        // float, so it falls through to the wrong-type message.
        if (v.is_number_integer())
            return fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
        return fail(invalid_type(v, "u64"));
    });
}

Result<nlohmann::json> arg_value(const CommandCall& call, std::string_view key) {
    auto value = detail::find_arg(call, key);
    if (!value) return tl::unexpected(value.error());
    return **value;
}

Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key) {
    auto value = detail::find_arg(call, key);
    if (!value) {
        // Only a missing key is "none"; a bytes payload is still refused.
        if (call.args.is_binary()) return tl::unexpected(value.error());
        return std::optional<std::string>();
    }
    // Null is caught before text_of would refuse it; an empty string is still a value.
    if ((*value)->is_null()) return std::optional<std::string>();
    auto text = text_of(**value);
    if (!text) return fail(detail::invalid_args(call, key, text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::string>> arg_texts(const CommandCall& call, std::string_view key) {
    return read_arg<std::vector<std::string>>(
        call, key, [](const nlohmann::json& v) -> Result<std::vector<std::string>> {
            if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
            std::vector<std::string> texts;
            // The first item that isn't text fails the whole list, and the message describes that
            // item, not its position. An empty array gives an empty list.
            for (const auto& item : v) {
                auto text = text_of(item);
                if (!text) return tl::unexpected(text.error());
                texts.push_back(std::move(*text));
            }
            return texts;
        });
}

}  // namespace orvel
