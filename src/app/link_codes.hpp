#pragma once
// The link codes this PC gave other PCs of the person's: what a linked PC (or
// one this PC asked to link) presents here in place of the access code, on the
// routes meant for linked PCs only.
//
// Each linked PC gets a code of its own, so forgetting one PC takes back only
// what that PC holds, and a PC that holds a code can use nothing of the
// phone's. Only a SHA-256 of each code is kept (link_codes.json beside the
// settings, 0600): the code itself leaves this PC once, in a Hello.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel {

class AppState;

// One code this PC handed out.
struct LinkCode {
    std::string pc;    // the PC id of the PC that holds it
    std::string name;  // the machine name this PC knows it by; empty while asked
    std::string hash;  // lower-case hex SHA-256 of the code
    // False while this PC has asked that PC and waits for its welcome: the
    // code then opens the welcome and nothing else.
    bool linked = false;
    std::int64_t made = 0;  // ms since the epoch

    bool operator==(const LinkCode&) const = default;
};

// An asked-for code that no welcome came for is dropped after this long:
// the other PC's request lapses after five minutes anyway.
inline constexpr std::int64_t k_asked_link_code_life_ms = 15 * 60'000;
inline constexpr std::size_t k_link_code_chars = 32;

// The settings file's folder joined with "link_codes.json".
std::filesystem::path link_codes_path(const std::filesystem::path& settings_path);

// Strict reader: an array of objects with every key of `LinkCode`.
Result<std::vector<LinkCode>> parse_link_codes(std::string_view text);
std::string link_codes_file_text(const std::vector<LinkCode>& codes);
// The codes on file; empty when the file is missing or unreadable.
std::vector<LinkCode> read_link_codes(const AppState& state);

// A fresh code for the PC `pc` that this PC is about to ask to link with. It
// replaces an earlier asked code of that PC; a code already linked stays in
// force until the welcome brings the new one in.
Result<std::string> make_asked_link_code(AppState& state, std::string_view pc);
// Drops the asked code of `pc` (the ask didn't get through).
Result<void> drop_asked_link_code(AppState& state, std::string_view pc);
// The asked code of `pc` comes into force for the machine `name`, replacing
// every other code of that PC or of that name. False when no asked code of
// that PC is on file.
Result<bool> confirm_link_code(AppState& state, std::string_view pc, std::string_view name);
// A fresh code for a PC the person allowed to link, in force at once for the
// machine `name`; it replaces every other code of that PC or of that name.
Result<std::string> make_link_code(AppState& state, std::string_view pc, std::string_view name);
// Takes back the codes of the machine `name` (trimmed, ASCII case folded).
Result<void> revoke_link_codes(AppState& state, std::string_view name);

// Who holds `code`, and whether linking has finished for it. An asked code
// past its life holds nothing.
struct LinkCodeHolder {
    std::string pc;
    bool linked = false;
};
std::optional<LinkCodeHolder> link_code_holder(const AppState& state, std::string_view code);

// The PC id holding the link code `code`; none when no PC does. May read
// files, so it runs on the blocking pool.
std::optional<std::string> linked_pc_of_code(const AppState& state, std::string_view code);

}  // namespace orvel
