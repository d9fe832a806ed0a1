/*
 * Carries the settings form between the window's JSON and the stored Settings by walking one table
 * of rows, so no step names the fields itself. A form is read into a Patch, whose values can then
 * be checked for a refusal, tidied, compared with the old settings to find the restarts, and
 * copied into them. Each row holds a pointer to its Settings member, and a visitor turns that into
 * a typed field, which picks the matching JSON reader. The full table and the edited rows taken
 * from it are each built once and then shared.
 */
#include "commands/settings_form.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "app/orvel_folders.hpp"
#include "commands/arguments.hpp"

namespace orvel {
namespace {

// The upper bound needs no test here: read_value has already refused anything above 65535. So 1023
// is refused and 1024 passes.
std::optional<std::string_view> refuse_low_port(const Settings& form) {
    if (form.port < 1024) return k_port_range_text;
    return std::nullopt;
}

// The folder replies are saved to: the chosen one, else the default.
nlohmann::ordered_json show_reply_folder(const Settings& s) { return shown_path(attachments_dir(s.claude_reply_dir)); }

using S = Settings;

// Row order is also the order of the form's array shape, where only edited rows count: port is
// element 0 and openai_key element 1, since access_code between them isn't edited. Moving or
// inserting an edited row shifts those positions.
std::vector<FormRow> all_rows() {
    return {
        {.name = "port", .member = &S::port, .edit = Edit::required, .refuse = refuse_low_port,
         .restarts = Restart::server},
        {.name = "access_code", .member = &S::access_code},
        {.name = "openai_key", .member = &S::openai_key, .edit = Edit::required, .tidy = Tidy::trimmed},
        {.name = "ollama_url", .member = &S::ollama_url, .edit = Edit::required, .tidy = Tidy::address},
        {.name = "use_openai", .member = &S::use_openai, .edit = Edit::required},
        {.name = "use_ollama", .member = &S::use_ollama, .edit = Edit::required},
        {.name = "use_chatgpt", .member = &S::use_chatgpt, .edit = Edit::required},
        {.name = "use_bridge", .member = &S::use_bridge, .edit = Edit::required, .restarts = Restart::bridge},
        {.name = "bridge_url", .member = &S::bridge_url, .edit = Edit::required, .tidy = Tidy::address,
         .restarts = Restart::bridge},
        {.name = "bridge_status", .member = Live{}},
        {.name = "pc_id", .member = &S::pc_id},
        {.name = "email", .member = &S::email},
        {.name = "account_email", .member = &S::account_email},
        {.name = "use_claude_desktop", .member = &S::use_claude_desktop, .edit = Edit::required},
        {.name = "claude_reply_dir", .member = &S::claude_reply_dir, .edit = Edit::required, .tidy = Tidy::trimmed,
         .show = show_reply_folder},
        {.name = "claude_cli_dir", .member = &S::claude_cli_dir, .edit = Edit::optional, .tidy = Tidy::trimmed},
        {.name = "keep_text_copies", .member = &S::keep_text_copies, .edit = Edit::required},
        {.name = "chats_dir", .member = Live{}},
        {.name = "require_2fa", .member = &S::require_2fa},
    };
}

// The rows the form carries, in row order: the fields of a Patch.
const std::vector<FormRow>& edited_rows() {
    static const std::vector<FormRow> rows = [] {
        std::vector<FormRow> out;
        for (const auto& row : settings_form())
            if (row.edit != Edit::no) out.push_back(row);
        return out;
    }();
    return rows;
}

// Calls `use` with the row's member of `settings`; a Live row has none.
template <class Record, class Use>
void with_member(const FormRow& row, Record& settings, Use&& use) {
    // The type test is made at compile time because Live is no member pointer and couldn't be
    // applied to the settings. For such a row `use` isn't called, so whatever the caller set
    // beforehand stands.
    std::visit(
        [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), Live>) use(settings.*member);
        },
        row.member);
}

Result<void> read_value(std::uint16_t& out, const nlohmann::json& v) {
    // The range is tested on 64-bit values before narrowing, so 65536 is refused instead of
    // wrapping to 0. A number written as 8080.0 isn't an integer to the JSON library and gets the
    // type message.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= 65535) {
        out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
        return {};
    }
    if (v.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u16", json_value_description(v)));
    return fail(invalid_type(v, "u16"));
}

Result<void> read_value(std::string& out, const nlohmann::json& v) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
}

Result<void> read_value(bool& out, const nlohmann::json& v) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Result<void> read_field(Patch& patch, const FormRow& row, const nlohmann::json& v) {
    // Starts as a success, which the reader for the field's type overwrites. After a failure the
    // patch may hold some fields already, so read_patch drops it whole.
    Result<void> read;
    with_member(row, patch.values, [&](auto& field) { read = read_value(field, v); });
    return read;
}

// Trimming comes before the slashes, so that " host// " ends as "host": the spaces would otherwise
// hide them. An address of "/" alone becomes empty and gives the default.
std::string tidy(Tidy how, std::string_view text, const std::string& default_value) {
    if (how == Tidy::as_given) return std::string(text);
    std::string out = trim(text);
    if (how == Tidy::trimmed) return out;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out.empty() ? default_value : out;
}

}  // namespace

const std::vector<FormRow>& settings_form() {
    static const std::vector<FormRow> rows = all_rows();
    return rows;
}

Result<Patch> read_patch(const nlohmann::json& value) {
    const auto& rows = edited_rows();
    Patch patch;
    if (value.is_array()) {
        // Array values are matched by position alone, so even an optional field must have its
        // place: with twelve edited rows, eleven values are refused.
        if (value.size() != rows.size())
            return fail(fmt::format("invalid length {}, expected struct Patch with {} elements", value.size(),
                                    rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto read = read_field(patch, rows[i], value[i]);
            if (!read) return tl::unexpected(read.error());
        }
        return patch;
    }
    if (!value.is_object()) return fail(invalid_type(value, "struct Patch"));
    for (const auto& row : rows) {
        auto found = value.find(row.name);
        // A key that is present with null counts as found and fails as the wrong type, even for an
        // optional row.
        if (found != value.end()) {
            auto read = read_field(patch, row, *found);
            if (!read) return tl::unexpected(read.error());
        } else if (row.edit == Edit::required) {
            return fail(fmt::format("missing field `{}`", row.name));
        } else {
            // The patch starts with the defaults of Settings, so the field is emptied explicitly:
            // leaving it out must not bring a default in.
            with_member(row, patch.values, [](auto& field) { field = {}; });
        }
    }
    return patch;
}

std::optional<std::string_view> form_refusal(const Patch& patch) {
    for (const auto& row : edited_rows())
        if (row.refuse)
            if (auto refused = row.refuse(patch.values)) return refused;
    return std::nullopt;
}

Settings tidied_form(const Patch& patch) {
    const Settings defaults;
    Settings out = patch.values;
    for (const auto& row : edited_rows()) {
        // Gives null for ports and flags, which pass through unchanged. The default comes from the
        // same member of a fresh Settings.
        if (auto text = std::get_if<std::string Settings::*>(&row.member))
            out.*(*text) = tidy(row.tidy, out.*(*text), defaults.*(*text));
    }
    return out;
}

// Values are compared exactly as given, so `now` should be tidied first: "host/" against a stored
// "host" would count as a change and restart the bridge.
Restart restarts_for(const Settings& old, const Settings& now) {
    Restart out = Restart::none;
    for (const auto& row : edited_rows()) {
        bool changed = false;
        with_member(row, now, [&](const auto& field) {
            using Field = std::decay_t<decltype(field)>;
            // The row's pointer is taken out again by the field's type, which is enough because
            // each type occurs once in the variant.
            changed = field != old.*std::get<Field Settings::*>(row.member);
        });
        // Restarts gather as bits: changing both use_bridge and bridge_url still asks for one
        // bridge restart, and a new port adds the server to it.
        if (changed) out = out | row.restarts;
    }
    return out;
}

void apply_form(const Settings& form, Settings& settings) {
    // Walking only edited rows protects members such as pc_id and access_code, whose values in a
    // form mean nothing.
    for (const auto& row : edited_rows()) {
        with_member(row, settings, [&](auto& field) {
            using Field = std::decay_t<decltype(field)>;
            field = form.*std::get<Field Settings::*>(row.member);
        });
    }
}

void add_shown_settings(nlohmann::ordered_json& out, const Settings& settings, const LiveValues& live) {
    for (const auto& row : settings_form()) {
        if (!row.shown) continue;
        // Live rows are handled first because with_member would skip them silently and the window
        // would lack the key.
        if (std::holds_alternative<Live>(row.member)) {
            auto value = live.find(row.name);
            ORVEL_CHECK(value != live.end());
            out[row.name] = value->second;
        } else if (row.show) out[row.name] = row.show(settings);
        else with_member(row, settings, [&](const auto& field) { out[row.name] = field; });
    }
}

// A file name on Linux can hold any bytes while JSON text must be UTF-8, so the result is for
// showing and may not lead back to the folder.
std::string shown_path(const std::filesystem::path& path) { return decode_lossy(path.string()); }

}  // namespace orvel
