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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvel {

class ActivityLog;
class Clock;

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

// Who holds a code, and whether linking has finished for it.
struct LinkCodeHolder {
    std::string pc;
    bool linked = false;
};

// The link codes of the running program, in link_codes.json beside the
// settings. Every read-change-write of the file happens under the store's one
// lock, so two links made at once never undo each other; plain reads need no
// lock, as a write replaces the file whole. Methods read and write files: they
// run on the blocking pool.
class LinkCodesStore {
public:
    // The file beside `settings_path`; asked codes age by `clock`; an unreadable
    // file kept aside is logged to `log`.
    LinkCodesStore(std::filesystem::path settings_path, std::shared_ptr<Clock> clock, ActivityLog& log);
    LinkCodesStore(const LinkCodesStore&) = delete;
    LinkCodesStore& operator=(const LinkCodesStore&) = delete;

    // The codes on file; empty when the file is missing or unreadable.
    std::vector<LinkCode> read() const;

    // A fresh code for the PC `pc` that this PC is about to ask to link with.
    // It replaces an earlier asked code of that PC; a code already linked
    // stays in force until the welcome brings the new one in.
    [[nodiscard]] Result<std::string> make_asked(std::string_view pc);
    // Drops the asked code of `pc` (the ask didn't get through).
    [[nodiscard]] Result<void> drop_asked(std::string_view pc);
    // The asked code of `pc` comes into force for the machine `name`,
    // replacing every other code of that PC or of that name. False when no
    // asked code of that PC is on file.
    [[nodiscard]] Result<bool> confirm(std::string_view pc, std::string_view name);
    // A fresh code for a PC the person allowed to link, in force at once for
    // the machine `name`; it replaces every other code of that PC or of that name.
    [[nodiscard]] Result<std::string> make(std::string_view pc, std::string_view name);
    // Takes back the codes of the machine `name` (trimmed, ASCII case folded).
    [[nodiscard]] Result<void> revoke(std::string_view name);

    // Who holds `code`. An asked code past its life holds nothing.
    std::optional<LinkCodeHolder> holder(std::string_view code) const;
    // The PC id holding the link code `code`; none when no PC does.
    std::optional<std::string> linked_pc(std::string_view code) const;

private:
    // The list a change starts from, an unreadable file kept aside first.
    std::vector<LinkCode> read_for_change();
    [[nodiscard]] Result<void> write(const std::vector<LinkCode>& codes) const;
    // One read-change-write of the file under the lock; lapsed asked codes
    // go on the way. A change that changes nothing writes nothing.
    [[nodiscard]] Result<void> change(const std::function<void(std::vector<LinkCode>&, std::int64_t now)>& change);

    const std::filesystem::path m_path;
    const std::shared_ptr<Clock> m_clock;
    ActivityLog& m_log;
    std::mutex m_change_lock;
};

}  // namespace orvel
