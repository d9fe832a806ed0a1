#pragma once
// The window's settings form as one table of rows.
//
// A row is a setting the window shows or edits: its key, its member in
// Settings, whether the window shows it, whether the form edits it (and
// whether the form may leave it out), how a typed value is tidied before it is
// stored, what a value below its range is refused with, and what changing it
// restarts. The form's reader (read_patch), the settings part of the window's
// state and the save of the form all walk these rows, so a new editable
// setting is one row here, beside its Settings member and its settings.json
// row, plus its input in the window.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "app/settings.hpp"

namespace orvel {

inline constexpr std::string_view k_port_range_text = "Pick a port from 1024 to 65535.";

// The settings form as the window saves it: the values of the edited rows, in
// their Settings members (the other members of `values` mean nothing).
struct Patch {
    Settings values;

    bool operator==(const Patch&) const = default;
};

// What changing a field restarts. A save runs each needed restart once, in
// the order of `k_restarts`, after the new values are stored.
enum class Restart : unsigned { none = 0, server = 1u << 0, bridge = 1u << 1 };
inline constexpr Restart k_restarts[] = {Restart::server, Restart::bridge};

constexpr Restart operator|(Restart a, Restart b) {
    return static_cast<Restart>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool needs(Restart set, Restart one) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}

// Whether the form carries a field.
enum class Edit : std::uint8_t {
    no,
    required,  // the form fails without it
    optional,  // the form may leave it out: its empty value then
};

// How a typed text is tidied before it is stored.
enum class Tidy : std::uint8_t {
    as_given,
    trimmed,  // white space trimmed at both ends
    address,  // trimmed, then every "/" at the end removed; empty gives the field's default
};

// A value of the running program that the window is shown among the settings,
// in the row's place; the window's state fills it in.
struct Live {
    bool operator==(const Live&) const = default;
};

using FormMember = std::variant<std::uint16_t Settings::*, std::string Settings::*, bool Settings::*, Live>;

struct FormRow {
    std::string_view name;
    FormMember member;
    bool shown = true;
    Edit edit = Edit::no;
    Tidy tidy = Tidy::as_given;
    // How the window is shown the field, when not as stored.
    nlohmann::ordered_json (*show)(const Settings&) = nullptr;
    // The text a form value is refused with, if it is.
    std::optional<std::string_view> (*refuse)(const Settings& form) = nullptr;
    Restart restarts = Restart::none;
};

// Every row, in the order the window is shown them.
const std::vector<FormRow>& settings_form();

// Reads a Patch from an object with the edited rows' keys (any order, others
// ignored) or an array of their values in row order. The failure is the
// reader's message: "missing field `{}`", or one that names the record Patch.
Result<Patch> read_patch(const nlohmann::json& value);

// The first refusal of the form's values, in row order.
std::optional<std::string_view> form_refusal(const Patch& patch);

// The form's values as they are stored: each edited row's value tidied.
Settings tidied_form(const Patch& patch);

// The restarts needed when the edited rows go from `old` to `now`.
Restart restarts_for(const Settings& old, const Settings& now);

// Puts the edited rows' values of `form` into `settings`; the other fields stay.
void apply_form(const Settings& form, Settings& settings);

// The values of the Live rows, by name.
using LiveValues = std::map<std::string_view, nlohmann::ordered_json>;

// Adds the shown rows to `out` in row order; `live` must hold every Live row.
void add_shown_settings(nlohmann::ordered_json& out, const Settings& settings, const LiveValues& live);

// A folder as the window is shown it.
std::string shown_path(const std::filesystem::path& path);

}  // namespace orvel
