#pragma once
// Reading a command's arguments. The window sends one JSON object of named
// arguments; each is read by its key with one of the readers below. A reader
// gives the value or the text that answers the call, and a command whose
// reader failed does nothing else.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace orvel {

// One call of the window: the command's name and its arguments. Arguments
// held as a JSON binary value stand for a raw byte payload, which no command
// of this program accepts.
struct CommandCall {
    std::string name;
    nlohmann::json args;
};

Result<std::string> arg_text(const CommandCall& call, std::string_view key);
Result<bool> arg_flag(const CommandCall& call, std::string_view key);
Result<std::uint64_t> arg_unsigned(const CommandCall& call, std::string_view key);
// Any JSON value, unchanged.
Result<nlohmann::json> arg_value(const CommandCall& call, std::string_view key);
// A missing key and null both give none.
Result<std::optional<std::string>> arg_optional_text(const CommandCall& call, std::string_view key);
Result<std::vector<std::string>> arg_texts(const CommandCall& call, std::string_view key);

// A record, read from the value by `read`, whose failure is the reader's own
// message (wrapped here like every other argument error).
template <class T>
Result<T> arg_record(const CommandCall& call, std::string_view key,
                     const std::function<Result<T>(const nlohmann::json&)>& read);

// How JSON readers name a value they didn't expect: `string "abc"`,
// `integer `5``, `boolean `true``, `null`, `sequence`, `map`.
std::string json_value_description(const nlohmann::json& value);

// The wrong-type message of a reader: "invalid type: {what it got}, expected {expected}".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

namespace detail {
// The argument's value, or the call's answer when the key is missing (or the
// payload is bytes).
Result<const nlohmann::json*> find_arg(const CommandCall& call, std::string_view key);
std::string invalid_args(const CommandCall& call, std::string_view key, std::string_view message);
}  // namespace detail

template <class T>
Result<T> arg_record(const CommandCall& call, std::string_view key,
                     const std::function<Result<T>(const nlohmann::json&)>& read) {
    auto value = detail::find_arg(call, key);
    if (!value) return tl::unexpected(value.error());
    auto record = read(**value);
    if (!record) return fail(detail::invalid_args(call, key, record.error()));
    return record;
}

}  // namespace orvel
